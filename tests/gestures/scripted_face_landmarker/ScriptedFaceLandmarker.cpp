// A stand-in for the FaceLandmarker library, with the same C interface and face-mesh entry, that replays a
// script instead of looking at the images: one line per analysed frame, "<eyeBlinkLeft> <eyeBlinkRight>
// <mouth>", where mouth is the outer-lip height over width. The file named by $QUORVEL_SCRIPTED_LANDMARKER
// is read on first use; lines starting with '#' are comments. Each face-mesh detection moves to the next
// line (Vision runs first on every frame) and the landmarker reports that line's blink scores; past the
// end, the last line holds. A line "wait <path>" holds the line before it until that file exists, so that
// a test can keep the face still until it has set the desktop up. With $QUORVEL_SCRIPTED_LANDMARKER_REPORT
// set, every detection prints "analysed <milliseconds on the monotonic clock>" on standard output, so that a
// test can count the frames analysed.
#include "face_landmarker_c.h"
#include "face_mesh.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Line {
    float left = 0, right = 0, mouth = 0;
    std::string waitFor;  // a gate: no scores, only the file to wait for
};

struct Script {
    std::mutex mutex;
    std::vector<Line> lines;
    std::size_t next = 0;     // the line the next mesh detection takes
    Line current;
    bool loaded = false;

    void load() {
        if (loaded) return;
        loaded = true;
        const char* path = std::getenv("QUORVEL_SCRIPTED_LANDMARKER");
        std::ifstream in(path ? path : "");
        std::string text;
        while (std::getline(in, text)) {
            if (text.empty() || text[0] == '#') continue;
            std::istringstream fields(text);
            Line line;
            std::string word;
            if (text.rfind("wait ", 0) == 0 && (fields >> word >> line.waitFor)) {
                lines.push_back(line);
                continue;
            }
            if (fields >> line.left >> line.right >> line.mouth) lines.push_back(line);
        }
    }
    Line advance() {
        std::lock_guard lock(mutex);
        load();
        while (next < lines.size() && !lines[next].waitFor.empty()) {
            if (!std::filesystem::exists(lines[next].waitFor)) return current;
            ++next;
        }
        if (next < lines.size()) current = lines[next++];
        return current;
    }
    Line now() {
        std::lock_guard lock(mutex);
        load();
        return current;
    }
};

Script& script() {
    static Script instance;
    return instance;
}

char* copyOf(const char* text) {
    char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(out, text);
    return out;
}

// A face filling the middle of the image: points on an ellipse, with the outer lips placed so that their
// height over width (in pixels) is `mouth`.
facelandmarker::MeshFace meshFace(float mouth, int width, int height) {
    facelandmarker::MeshFace face;
    face.presence = 0.99f;
    face.points.resize(478);
    for (std::size_t i = 0; i < face.points.size(); ++i) {
        const double angle = 2 * M_PI * double(i) / double(face.points.size());
        face.points[i] = {float(0.5 + 0.25 * std::cos(angle)), float(0.5 + 0.3 * std::sin(angle)), 0.0f};
    }
    const double mouthWidth = 0.2 * width;  // pixels
    const double mouthHeight = mouth * mouthWidth;
    const double cx = 0.5 * width, cy = 0.7 * height;
    auto set = [&](int index, double x, double y) {
        face.points[std::size_t(index)] = {float(x / width), float(y / height), 0.0f};
    };
    set(61, cx - mouthWidth / 2, cy);
    set(291, cx + mouthWidth / 2, cy);
    set(0, cx, cy - mouthHeight / 2);
    set(17, cx, cy + mouthHeight / 2);
    const int upper[] = {40, 37, 267, 270}, lower[] = {321, 314, 84, 91};
    for (int k = 0; k < 4; ++k) {
        set(upper[k], cx + (k - 1.5) * mouthWidth / 4, cy - mouthHeight / 3);
        set(lower[k], cx + (k - 1.5) * mouthWidth / 4, cy + mouthHeight / 3);
    }
    return face;
}

class ScriptedMesh : public facelandmarker::FaceMesh {
public:
    std::vector<facelandmarker::MeshFace> detect(const std::uint8_t*, int width, int height, int maxFaces, float,
                                                 float) override {
        const Line line = script().advance();
        if (maxFaces < 1) return {};
        return {meshFace(line.mouth, width, height)};
    }
};

struct Landmarker {};
struct Image {
    int width, height;
};

} // namespace

struct MpFaceLandmarkerInternal : Landmarker {};
struct MpImageInternal : Image {};

namespace facelandmarker {
std::unique_ptr<FaceMesh> FaceMesh::open(const std::string&, std::string*) { return std::make_unique<ScriptedMesh>(); }
} // namespace facelandmarker

extern "C" {

MP_EXPORT MpStatus MpFaceLandmarkerCreate(struct FaceLandmarkerOptions* options, MpFaceLandmarkerPtr* landmarker,
                                          char** error_msg) {
    if (!options || !landmarker) {
        if (error_msg) *error_msg = copyOf("invalid argument");
        return kMpInvalidArgument;
    }
    *landmarker = new MpFaceLandmarkerInternal;
    return kMpOk;
}

MP_EXPORT MpStatus MpFaceLandmarkerDetectImage(MpFaceLandmarkerPtr landmarker, MpImagePtr image,
                                               const struct ImageProcessingOptions*, struct FaceLandmarkerResult* result,
                                               char** error_msg) {
    if (!landmarker || !image || !result) {
        if (error_msg) *error_msg = copyOf("invalid argument");
        return kMpInvalidArgument;
    }
    const Line line = script().now();
    static const bool report = std::getenv("QUORVEL_SCRIPTED_LANDMARKER_REPORT") != nullptr;
    if (report) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("analysed %lld\n", (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
        std::fflush(stdout);
    }
    const facelandmarker::MeshFace mesh = meshFace(line.mouth, image->width, image->height);
    *result = FaceLandmarkerResult{};
    result->face_landmarks_count = 1;
    result->face_landmarks = new NormalizedLandmarks[1];
    result->face_landmarks[0].landmarks_count = uint32_t(mesh.points.size());
    result->face_landmarks[0].landmarks = new NormalizedLandmark[mesh.points.size()];
    for (std::size_t i = 0; i < mesh.points.size(); ++i)
        result->face_landmarks[0].landmarks[i] =
            NormalizedLandmark{mesh.points[i][0], mesh.points[i][1], mesh.points[i][2], false, 0, false, 0, nullptr};
    result->face_blendshapes_count = 1;
    result->face_blendshapes = new Categories[1];
    result->face_blendshapes[0].categories_count = 2;
    result->face_blendshapes[0].categories = new Category[2]{{9, line.left, copyOf("eyeBlinkLeft"), nullptr},
                                                            {10, line.right, copyOf("eyeBlinkRight"), nullptr}};
    return kMpOk;
}

MP_EXPORT MpStatus MpFaceLandmarkerCloseResult(struct FaceLandmarkerResult* result) {
    if (!result) return kMpOk;
    for (uint32_t i = 0; i < result->face_landmarks_count; ++i) delete[] result->face_landmarks[i].landmarks;
    delete[] result->face_landmarks;
    for (uint32_t i = 0; i < result->face_blendshapes_count; ++i) {
        for (uint32_t c = 0; c < result->face_blendshapes[i].categories_count; ++c)
            std::free(result->face_blendshapes[i].categories[c].category_name);
        delete[] result->face_blendshapes[i].categories;
    }
    delete[] result->face_blendshapes;
    *result = FaceLandmarkerResult{};
    return kMpOk;
}

MP_EXPORT MpStatus MpFaceLandmarkerClose(MpFaceLandmarkerPtr landmarker, char**) {
    delete landmarker;
    return kMpOk;
}

MP_EXPORT MpStatus MpImageCreateFromUint8Data(int, int width, int height, const uint8_t* pixel_data, int,
                                              MpImagePtr* image, char** error_msg) {
    if (!pixel_data || width <= 0 || height <= 0 || !image) {
        if (error_msg) *error_msg = copyOf("invalid image");
        return kMpInvalidArgument;
    }
    *image = new MpImageInternal{{width, height}};
    return kMpOk;
}

MP_EXPORT void MpImageFree(MpImagePtr image) { delete image; }
MP_EXPORT void MpErrorFree(char* error_msg) { std::free(error_msg); }

} // extern "C"
