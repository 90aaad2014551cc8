// The C interface with the real models: bundle checks that need real model bytes, detection results and
// their ownership, and accuracy on real media (images from Debian packages, a video with blinks and an
// open mouth).
#include "face_landmarker_c.h"
#include "face_mesh.h"
#include "facelandmarker/TestSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace {

// imread yields three-channel BGR. The C interface takes four-channel RGBA (kMpImageFormatSrgba),
// so every image passes through here.
cv::Mat rgbaOf(const cv::Mat& bgr) {
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    return rgba;
}

// A position in pixels, not normalised units.
struct Point {
    float x, y;
};

// A detected face copied out of the C result, so it stays valid after the result is released.
// Blendshape scores and indexes are keyed by category name.
struct Face {
    std::vector<NormalizedLandmark> points;
    std::map<std::string, float> scores;
    std::map<std::string, int> indexes;
};

// Detects through the C interface with a given landmarker; the faces are copied out and the result released.
std::vector<Face> detectFaces(MpFaceLandmarkerPtr handle, const cv::Mat& rgba, MpStatus* status = nullptr) {
    MpImagePtr image = nullptr;
    char* message = nullptr;
    EXPECT_EQ(MpImageCreateFromUint8Data(kMpImageFormatSrgba, rgba.cols, rgba.rows, rgba.data,
                                         static_cast<int>(rgba.total() * 4), &image, &message),
              kMpOk);
    // Zeroed, so that a failed detection leaves zero counts and null arrays; the copy loop then
    // runs zero times and CloseResult has nothing to free.
    FaceLandmarkerResult result;
    std::memset(&result, 0, sizeof result);
    const MpStatus s = MpFaceLandmarkerDetectImage(handle, image, nullptr, &result, &message);
    // The image can be freed right after detection, because the copy loop below reads only the
    // result.
    MpImageFree(image);
    if (status) *status = s;
    EXPECT_EQ(s, kMpOk) << (message ? message : "");
    std::vector<Face> faces;
    for (uint32_t i = 0; i < result.face_landmarks_count; ++i) {
        Face f;
        f.points.assign(result.face_landmarks[i].landmarks,
                        result.face_landmarks[i].landmarks + result.face_landmarks[i].landmarks_count);
        // A face may lack blendshapes if the result carries fewer blendshape lists than landmark
        // lists; it then keeps empty maps.
        if (i < result.face_blendshapes_count)
            for (uint32_t k = 0; k < result.face_blendshapes[i].categories_count; ++k) {
                const Category& c = result.face_blendshapes[i].categories[k];
                f.scores[c.category_name] = c.score;
                f.indexes[c.category_name] = c.index;
            }
        faces.push_back(std::move(f));
    }
    // Releasing must reset the result's pointers, which the next line checks, so that a double
    // close cannot free them twice.
    EXPECT_EQ(MpFaceLandmarkerCloseResult(&result), kMpOk);
    EXPECT_EQ(result.face_landmarks, nullptr);
    return faces;
}

// One landmarker is created per suite and shared by its tests, because loading the models is slow.
class Landmarker : public testing::Test {
protected:
    // Creation failure is recorded instead of asserted, since a failure here would not be attached
    // to a test. Each test's SetUp then reports it.
    static void SetUpTestSuite() {
        // Kept on the heap for the whole suite, because the options hold only c_str() and later
        // tests build new options from it.
        bundle_ = new std::string(fltest::bundlePath());
        FaceLandmarkerOptions o = fltest::imageModeOptions(bundle_->c_str());
        char* message = nullptr;
        if (MpFaceLandmarkerCreate(&o, &handle_, &message) != kMpOk) {
            createError_ = new std::string(message ? message : "no message");
            MpErrorFree(message);
        }
    }
    static void TearDownTestSuite() {
        if (handle_) MpFaceLandmarkerClose(handle_, nullptr);
        handle_ = nullptr;
        delete bundle_;
        delete createError_;
    }
    void SetUp() override {
        // The streamed message dereferences createError_, but gtest evaluates it only when the
        // assertion fails, which is exactly when the pointer is non-null.
        ASSERT_EQ(createError_, nullptr) << *createError_ << " (run scripts/setup)";
    }

    static std::vector<Face> detect(const cv::Mat& rgba, MpStatus* status = nullptr) {
        return detectFaces(handle_, rgba, status);
    }

    static inline std::string* bundle_ = nullptr;
    static inline std::string* createError_ = nullptr;
    static inline MpFaceLandmarkerPtr handle_ = nullptr;
};

// Landmarks are normalised to the image size. On a 640×480 image, x = 0.5 and y = 0.25 become
// (320, 120).
Point pixel(const Face& f, int index, const cv::Mat& image) {
    return {f.points[index].x * image.cols, f.points[index].y * image.rows};
}

Point mean(const Face& f, std::initializer_list<int> indexes, const cv::Mat& image) {
    Point p{0, 0};
    for (int i : indexes) {
        p.x += pixel(f, i, image).x;
        p.y += pixel(f, i, image).y;
    }
    // Divides the summed coordinates by the number of indexes. With {0, 17} this gives the
    // midpoint of the two lip points.
    return {p.x / indexes.size(), p.y / indexes.size()};
}

float distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Outer-lip opening: lip middles 0-17 over corners 61-291.
float mouthRatio(const Face& f, const cv::Mat& image) {
    // Dividing the lip gap by the mouth width makes the ratio independent of face size. A 20 px
    // gap over a 50 px wide mouth gives 0.4.
    return distance(pixel(f, 0, image), pixel(f, 17, image)) / distance(pixel(f, 61, image), pixel(f, 291, image));
}

// Reads at most limit frames. A missing file yields an empty vector, because read fails at once;
// callers assert on the size for that reason.
std::vector<cv::Mat> videoFrames(const std::string& name, std::size_t limit = 100000) {
    cv::VideoCapture capture(fltest::mediaPath(name));
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    while (frames.size() < limit && capture.read(frame)) frames.push_back(rgbaOf(frame));
    return frames;
}

// The accuracy tests run in the plain build only: the memory check reaches detection through the shorter
// tests, and these would only repeat them many times slower.
#ifndef FACELANDMARKER_MEMORY_CHECK
// Hand-placed feature positions (pixels) in the test images.
struct Landmarks {
    // Hand-placed pixel positions of the eye centres, mouth corners and mouth centre in one test
    // image. Tolerance is the allowed distance in pixels.
    const char* file;
    Point subjectRightEye, subjectLeftEye, mouthRightCorner, mouthLeftCorner, mouthCentre;
    float tolerance;
};

void PrintTo(const Landmarks& l, std::ostream* os) { *os << l.file; }

// Combines the shared landmarker fixture with a per-image parameter.
class StillImage : public Landmarker, public testing::WithParamInterface<Landmarks> {};

TEST_P(StillImage, FindsOneFaceWithPointsOnItsFeatures) {
    const Landmarks& l = GetParam();
    const cv::Mat image = rgbaOf(cv::imread(fltest::mediaPath(l.file)));
    ASSERT_FALSE(image.empty()) << l.file << " missing (run scripts/setup)";
    auto faces = detect(image);
    ASSERT_EQ(faces.size(), 1u);
    const Face& f = faces[0];
    // The full mesh: 478 points, indexes 468 and 473 included.
    ASSERT_EQ(f.points.size(), 478u);
    for (const auto& p : f.points) {
        EXPECT_GE(p.x, 0.f);
        EXPECT_LE(p.x, 1.f);
        EXPECT_GE(p.y, 0.f);
        EXPECT_LE(p.y, 1.f);
    }
    // Each eye centre averages its two corners and its upper and lower lid points. The same
    // indexes appear in the blink computation.
    const Point rightEye = mean(f, {33, 133, 159, 145}, image);
    const Point leftEye = mean(f, {362, 263, 386, 374}, image);
    // The iris centres are checked against the same hand-placed eye centres as the eye means.
    const Point rightIris = pixel(f, 468, image), leftIris = pixel(f, 473, image);
    // Unmirrored photos: the subject's left eye is on the image's right. Eyes above the mouth.
    EXPECT_GT(leftEye.x, rightEye.x);
    // Image y grows downward, so "eyes above the mouth" means the eyes' larger y is still below
    // the upper lip's y.
    EXPECT_LT(std::max(leftEye.y, rightEye.y), pixel(f, 0, image).y);
    EXPECT_LT(pixel(f, 0, image).y, pixel(f, 17, image).y); // upper lip above lower lip
    EXPECT_LT(distance(rightEye, l.subjectRightEye), l.tolerance);
    EXPECT_LT(distance(leftEye, l.subjectLeftEye), l.tolerance);
    EXPECT_LT(distance(rightIris, l.subjectRightEye), l.tolerance);
    EXPECT_LT(distance(leftIris, l.subjectLeftEye), l.tolerance);
    EXPECT_LT(distance(pixel(f, 61, image), l.mouthRightCorner), l.tolerance);
    EXPECT_LT(distance(pixel(f, 291, image), l.mouthLeftCorner), l.tolerance);
    EXPECT_LT(distance(mean(f, {0, 17}, image), l.mouthCentre), l.tolerance);
    // Open eyes in both photos.
    EXPECT_LE(f.scores.at("eyeBlinkLeft"), 0.2f);
    EXPECT_LE(f.scores.at("eyeBlinkRight"), 0.2f);
    // Stored in the test report so the ratio can be compared across runs; the printf shows it in
    // the console.
    RecordProperty("mouth_ratio", std::to_string(mouthRatio(f, image)));
    std::printf("%s: outer-lip ratio %.3f, blink left %.3f right %.3f\n", l.file, mouthRatio(f, image),
                f.scores.at("eyeBlinkLeft"), f.scores.at("eyeBlinkRight"));
}

// The two portraits need tolerances of 12 and 7 px because their faces differ in size. Test names
// are the file names up to the first dot.
INSTANTIATE_TEST_SUITE_P(Media, StillImage,
                         testing::Values(Landmarks{"grace_hopper.jpg", {220, 186}, {305, 186}, {230, 276}, {310, 276}, {270, 276}, 12},
                                         Landmarks{"astronaut.png", {203, 102}, {248, 103}, {203, 142}, {245, 142}, {223, 145}, 7}),
                         [](const auto& p) { return std::string(p.param.file).substr(0, std::string(p.param.file).find('.')); });

#endif

TEST_F(Landmarker, FrameWithoutFaceIsSuccessWithNoFaces) {
    // 121 frames are enough to reach frame 120. Frames 0, 60 and 120 hold no face.
    auto frames = videoFrames("vtest.avi", 121);
    ASSERT_GT(frames.size(), 10u) << "vtest.avi missing (run scripts/setup)";
    for (std::size_t i : {0u, 60u, 120u}) {
        // Starts at -1 so that the check after detection proves the status was actually written.
        MpStatus status = -1;
        EXPECT_TRUE(detect(frames[i], &status).empty()) << "frame " << i;
        EXPECT_EQ(status, kMpOk);
    }
}

// Only the two blink categories are produced, with the indexes 9 and 10 they carry in the C
// result.
TEST_F(Landmarker, BlendshapesCarryMediaPipeNamesAndIndexes) {
    auto faces = detect(rgbaOf(cv::imread(fltest::mediaPath("grace_hopper.jpg"))));
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].indexes, (std::map<std::string, int>{{"eyeBlinkLeft", 9}, {"eyeBlinkRight", 10}}));
}

// A null image is refused without touching the result, and a rotated request is refused as
// unimplemented. Afterwards the shared landmarker must still detect the astronaut face.
TEST_F(Landmarker, FailedDetectLeavesTheLandmarkerUsable) {
    FaceLandmarkerResult result;
    std::memset(&result, 0, sizeof result);
    char* message = nullptr;
    EXPECT_EQ(MpFaceLandmarkerDetectImage(handle_, nullptr, nullptr, &result, &message), kMpInvalidArgument);
    ASSERT_NE(message, nullptr);
    MpErrorFree(message);
    EXPECT_EQ(result.face_landmarks, nullptr);
    // Only the last field, 90, is non-zero; the call with it is expected to return
    // kMpUnimplemented.
    ImageProcessingOptions rotate{false, 0, 0, 0, 0, 90};
    MpImagePtr image = nullptr;
    std::vector<std::uint8_t> pixels(16 * 16 * 4, 0);
    // 16 × 16 × 4 = 1024 bytes, the exact size.
    ASSERT_EQ(MpImageCreateFromUint8Data(kMpImageFormatSrgba, 16, 16, pixels.data(), 1024, &image, nullptr), kMpOk);
    EXPECT_EQ(MpFaceLandmarkerDetectImage(handle_, image, &rotate, &result, nullptr), kMpUnimplemented);
    MpImageFree(image);
    EXPECT_EQ(detect(rgbaOf(cv::imread(fltest::mediaPath("astronaut.png")))).size(), 1u);
}

TEST_F(Landmarker, ImageKeepsItsOwnCopyOfThePixels) {
    cv::Mat face = rgbaOf(cv::imread(fltest::mediaPath("astronaut.png")));
    std::vector<std::uint8_t> pixels(face.data, face.data + face.total() * 4);
    MpImagePtr image = nullptr;
    ASSERT_EQ(MpImageCreateFromUint8Data(kMpImageFormatSrgba, face.cols, face.rows, pixels.data(),
                                         static_cast<int>(pixels.size()), &image, nullptr),
              kMpOk);
    std::fill(pixels.begin(), pixels.end(), 0); // the caller's buffer is gone
    pixels.clear();
    pixels.shrink_to_fit();
    FaceLandmarkerResult result;
    std::memset(&result, 0, sizeof result);
    // The detection can only find the face if the image holds its own copy of the pixels, since
    // the caller's buffer is zeroed and freed above.
    ASSERT_EQ(MpFaceLandmarkerDetectImage(handle_, image, nullptr, &result, nullptr), kMpOk);
    EXPECT_EQ(result.face_landmarks_count, 1u);
    MpFaceLandmarkerCloseResult(&result);
    MpImageFree(image);
}

#ifndef FACELANDMARKER_MEMORY_CHECK
TEST_F(Landmarker, MegamindVideo) {
    auto frames = videoFrames("Megamind.avi");
    // The video is expected to have exactly 270 frames. Any other count means the file is missing
    // or differs, and the frame numbers below would not fit.
    ASSERT_EQ(frames.size(), 270u) << "Megamind.avi missing (run scripts/setup)";
    std::vector<std::vector<Face>> found;
    int withFace = 0;
    for (const cv::Mat& frame : frames) {
        found.push_back(detect(frame));
        withFace += found.back().empty() ? 0 : 1;
    }
    // 95% of 270 is 256.5, so at least 257 frames must contain a face.
    EXPECT_GE(withFace, 0.95 * frames.size());
    RecordProperty("frames_with_face", withFace);

    // Eyes shut on frames 28-33, 71-76, 171-173, 228 and 256-258, open on the frames listed after;
    // checked by eye.
    std::vector<int> shut{228, 256, 257, 258};
    for (int i = 28; i <= 33; ++i) shut.push_back(i);
    for (int i = 71; i <= 76; ++i) shut.push_back(i);
    for (int i = 171; i <= 173; ++i) shut.push_back(i);
    for (int i : shut) {
        ASSERT_EQ(found[i].size(), 1u) << "frame " << i;
        // Shut eyes must score at least 0.5 on both sides and open eyes at most 0.2, leaving a gap
        // between the two thresholds.
        EXPECT_GE(found[i][0].scores.at("eyeBlinkLeft"), 0.5f) << "frame " << i;
        EXPECT_GE(found[i][0].scores.at("eyeBlinkRight"), 0.5f) << "frame " << i;
    }
    for (int i : {10, 15, 20, 24, 37, 40, 45, 50, 55, 60, 90, 95, 100, 120, 160, 200, 240}) {
        ASSERT_EQ(found[i].size(), 1u) << "frame " << i;
        EXPECT_LE(found[i][0].scores.at("eyeBlinkLeft"), 0.2f) << "frame " << i;
        EXPECT_LE(found[i][0].scores.at("eyeBlinkRight"), 0.2f) << "frame " << i;
    }
    // Mouth closed near frame 50, wide open near frame 89.
    const float closed = mouthRatio(found[50][0], frames[50]);
    const float open = mouthRatio(found[89][0], frames[89]);
    std::printf("Megamind: %d of %zu frames with a face; outer-lip ratio closed (50) %.3f, open (89) %.3f\n", withFace,
                frames.size(), closed, open);
    // An open mouth must give at least 1.6 times the closed ratio. For example, 0.1 closed
    // requires more than 0.16 open.
    EXPECT_GT(open, closed * 1.6f);
}
#endif

// Bundles made from the real models, broken in the ways a download or a disk can break them.
struct BrokenBundle {
    // Each case damages a copy of the real bundle's entries, which are keyed by name, before they
    // are zipped again. The message must contain the given fragment.
    const char* name;
    std::function<void(std::map<std::string, std::vector<std::uint8_t>>&)> damage;
    const char* messagePart;
};

void PrintTo(const BrokenBundle& b, std::ostream* os) { *os << b.name; }

class BrokenModel : public testing::TestWithParam<BrokenBundle> {};

TEST_P(BrokenModel, CreateFailsWithClearMessage) {
    auto entries = fltest::bundleEntries();
    // The real bundle holds three entries: the two models and the refinement tables.
    ASSERT_EQ(entries.size(), 3u) << "face_landmarker.task missing (run scripts/setup)";
    GetParam().damage(entries);
    fltest::TempDir dir;
    const std::string path = dir.file("broken.task");
    ASSERT_TRUE(fltest::writeZip(path, entries));
    FaceLandmarkerOptions o = fltest::imageModeOptions(path.c_str());
    MpFaceLandmarkerPtr handle = nullptr;
    char* message = nullptr;
    // Every damage is expected as an invalid argument, and the handle must stay null.
    EXPECT_EQ(MpFaceLandmarkerCreate(&o, &handle, &message), kMpInvalidArgument);
    EXPECT_EQ(handle, nullptr);
    ASSERT_NE(message, nullptr);
    EXPECT_NE(std::string(message).find(GetParam().messagePart), std::string::npos) << message;
    MpErrorFree(message);
}

// The cases cut the landmark model in half, cut 1000 bytes from the end of the detector, overwrite
// the detector's first four bytes, swap the two models, and put the detector in place of the mesh
// model. Only the swap is caught by the input-shape check.
INSTANTIATE_TEST_SUITE_P(
    Models, BrokenModel,
    testing::Values(
        BrokenBundle{"TruncatedLandmarkModel",
                     [](auto& e) { e["face_landmarks_detector.tflite"].resize(e["face_landmarks_detector.tflite"].size() / 2); },
                     "face_landmarks_detector.tflite: corrupt"},
        BrokenBundle{"TruncatedDetectorTail",
                     [](auto& e) { e["face_detector.tflite"].resize(e["face_detector.tflite"].size() - 1000); },
                     "face_detector.tflite"},
        BrokenBundle{"CorruptRootOffset",
                     [](auto& e) {
                         auto& m = e["face_detector.tflite"];
                         m[0] = 0xF0, m[1] = 0xFF, m[2] = 0xFF, m[3] = 0x7F;
                     },
                     "face_detector.tflite: corrupt"},
        BrokenBundle{"ModelsSwapped",
                     [](auto& e) { std::swap(e["face_detector.tflite"], e["face_landmarks_detector.tflite"]); },
                     "expected a 1x128x128x3 input"},
        BrokenBundle{"DetectorInPlaceOfMesh",
                     [](auto& e) { e["face_landmarks_detector.tflite"] = e["face_detector.tflite"]; },
                     "face_landmarks_detector.tflite"}),
    [](const auto& p) { return std::string(p.param.name); });

// Two faces side by side (the two portraits at one height).
cv::Mat twoFaces() {
    // Returns an empty image if either file is missing; the test asserts on that.
    cv::Mat a = cv::imread(fltest::mediaPath("grace_hopper.jpg")), b = cv::imread(fltest::mediaPath("astronaut.png"));
    if (a.empty() || b.empty()) return {};
    // Head-and-shoulders crops, so that both faces are large enough for the short-range detector.
    cv::Mat left, right, both;
    // Both crops are scaled to 320×360, so hconcat gives one 640×360 image with a face in each
    // half.
    cv::resize(a(cv::Rect(110, 60, 320, 360)), left, {320, 360});
    cv::resize(b(cv::Rect(140, 20, 170, 190)), right, {320, 360});
    cv::hconcat(left, right, both);
    return rgbaOf(both);
}

TEST_F(Landmarker, ReportsAtMostTheRequestedFaceCount) {
    const cv::Mat image = twoFaces();
    ASSERT_FALSE(image.empty());
    // The shared landmarker is expected to report one face here, although two are present.
    EXPECT_EQ(detect(image).size(), 1u); // created with a face count of 1
    FaceLandmarkerOptions o = fltest::imageModeOptions(bundle_->c_str());
    o.num_faces = 2;
    MpFaceLandmarkerPtr two = nullptr;
    ASSERT_EQ(MpFaceLandmarkerCreate(&o, &two, nullptr), kMpOk);
    const std::vector<Face> faces = detectFaces(two, image);
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_FALSE(faces[0].scores.empty());
    EXPECT_FALSE(faces[1].scores.empty());
    // One face in each half.
    const float x0 = faces[0].points[1].x, x1 = faces[1].points[1].x;
    EXPECT_LT(std::min(x0, x1), 0.45f);
    EXPECT_GT(std::max(x0, x1), 0.55f);
    MpFaceLandmarkerClose(two, nullptr);
}

TEST_F(Landmarker, OddImageSizesAreHandled) {
    // Single-pixel rows and columns and a tiny 3×7 image, all plain colour: each must give success
    // with no face rather than an error.
    for (cv::Size size : {cv::Size(1, 1), cv::Size(2000, 1), cv::Size(1, 900), cv::Size(3, 7)}) {
        cv::Mat image(size, CV_8UC4, cv::Scalar(200, 150, 100, 255));
        MpStatus status = -1;
        EXPECT_TRUE(detect(image, &status).empty()) << size;
        EXPECT_EQ(status, kMpOk);
    }
}

// The exact equality below requires FaceMesh and the C interface to produce the very same float
// values, not merely close ones.
TEST_F(Landmarker, FaceMeshEntryRunsTheSameCode) {
    std::string error;
    auto mesh = facelandmarker::FaceMesh::open(*bundle_, &error);
    ASSERT_TRUE(mesh) << error;
    const cv::Mat image = rgbaOf(cv::imread(fltest::mediaPath("astronaut.png")));
    // The last argument is the face limit. With 0, as at the end of this test, nothing is
    // returned.
    auto meshFaces = mesh->detect(image.data, image.cols, image.rows, 1);
    auto faces = detect(image);
    ASSERT_EQ(meshFaces.size(), 1u);
    ASSERT_EQ(faces.size(), 1u);
    ASSERT_EQ(meshFaces[0].points.size(), faces[0].points.size());
    EXPECT_GT(meshFaces[0].presence, 0.5f);
    for (std::size_t i = 0; i < faces[0].points.size(); ++i) {
        EXPECT_EQ(meshFaces[0].points[i][0], faces[0].points[i].x);
        EXPECT_EQ(meshFaces[0].points[i][1], faces[0].points[i].y);
        EXPECT_EQ(meshFaces[0].points[i][2], faces[0].points[i].z);
    }
    EXPECT_FALSE(facelandmarker::FaceMesh::open(fltest::mediaPath("missing.task"), &error));
    EXPECT_NE(error.find("not found"), std::string::npos) << error;
    EXPECT_TRUE(mesh->detect(image.data, image.cols, image.rows, 0).empty());
}

TEST(InMemoryBundle, CreatesFromBytes) {
    const auto bytes = fltest::readFile(fltest::bundlePath());
    ASSERT_FALSE(bytes.empty()) << "face_landmarker.task missing (run scripts/setup)";
    // No path is given; the model comes only from the in-memory buffer.
    FaceLandmarkerOptions o = fltest::imageModeOptions(nullptr);
    o.base_options.model_asset_buffer = reinterpret_cast<const char*>(bytes.data());
    o.base_options.model_asset_buffer_count = static_cast<unsigned>(bytes.size());
    MpFaceLandmarkerPtr handle = nullptr;
    ASSERT_EQ(MpFaceLandmarkerCreate(&o, &handle, nullptr), kMpOk);
    EXPECT_EQ(MpFaceLandmarkerClose(handle, nullptr), kMpOk);
}

// Counts the entries in /proc/self/task, one per thread. On a read error the loop stops and the
// count so far is returned.
std::size_t threadsOfThisProcess() {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

// Detection runs on its caller's thread only: a pool of OpenCV workers beside it would keep other cores
// busy on every frame for no gain. Each entry is checked in a fresh process (CTest runs every case alone),
// with the frames prepared after the landmarker is made, as the program's camera does.
enum class Entry { CInterface, FaceMesh };

void PrintTo(Entry entry, std::ostream* os) { *os << (entry == Entry::CInterface ? "C interface" : "FaceMesh"); }

class DetectionThreads : public testing::TestWithParam<Entry> {};

TEST_P(DetectionThreads, AddNoThreadToTheProcess) {
    // The count before the landmarker exists, so that any thread created by creation or detection
    // shows up as an increase.
    const std::size_t before = threadsOfThisProcess();
    ASSERT_GT(before, 0u);
    const std::string bundle = fltest::bundlePath();
    MpFaceLandmarkerPtr handle = nullptr;
    std::unique_ptr<facelandmarker::FaceMesh> mesh;
    std::string error;
    if (GetParam() == Entry::CInterface) {
        FaceLandmarkerOptions o = fltest::imageModeOptions(bundle.c_str());
        ASSERT_EQ(MpFaceLandmarkerCreate(&o, &handle, nullptr), kMpOk) << "run scripts/setup";
    } else {
        mesh = facelandmarker::FaceMesh::open(bundle, &error);
        ASSERT_TRUE(mesh) << error;
    }
    for (const char* file : {"grace_hopper.jpg", "astronaut.png"}) {
        cv::Mat photo = cv::imread(fltest::mediaPath(file)), large;
        ASSERT_FALSE(photo.empty()) << file;
        // Each photo is enlarged and converted to RGBA after the landmarker was made. Any worker
        // threads this resize and conversion start are also counted in the final check.
        cv::resize(photo, large, {}, 2.0, 2.0, cv::INTER_LINEAR);
        const cv::Mat rgba = rgbaOf(large);
        if (handle) {
            EXPECT_EQ(detectFaces(handle, rgba).size(), 1u) << file;
        } else {
            EXPECT_EQ(mesh->detect(rgba.data, rgba.cols, rgba.rows, 1).size(), 1u) << file;
        }
    }
    // The thread count must not grow. A FaceMesh is released by its unique_ptr; a C handle is
    // closed explicitly.
    EXPECT_LE(threadsOfThisProcess(), before);
    if (handle) MpFaceLandmarkerClose(handle, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Entries, DetectionThreads, testing::Values(Entry::CInterface, Entry::FaceMesh),
                         [](const auto& p) { return p.param == Entry::CInterface ? "CInterface" : "FaceMesh"; });

} // namespace
