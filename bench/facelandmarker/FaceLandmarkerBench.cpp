// One detection on a 640x480 frame with one thread, split into its stages: the face detector (letterbox,
// network, decoding, suppression), the landmarks (rotated crop, mesh network, refinement, projection) and
// the blendshapes; plus the whole call through the C interface. Needs scripts/setup's bundle and media.
#include "Blendshapes.h"
#include "FaceMeshEngine.h"
#include "face_landmarker_c.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace facelandmarker;

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

struct Fixture {
    std::unique_ptr<FaceMeshEngine> engine;
    cv::Mat frame; // 640x480 RGBA with one face
    std::string error;

    Fixture() {
        cv::setNumThreads(1);
        FaceMeshEngine::OpenError kind;
        const std::string bundle = env("QUORVEL_RESOURCES", "build/Resources") + "/face_landmarker.task";
        engine = FaceMeshEngine::create(bundle, nullptr, &kind, &error);
        cv::Mat photo = cv::imread(env("QUORVEL_MEDIA", ".media") + "/grace_hopper.jpg");
        if (photo.empty()) {
            error = "grace_hopper.jpg missing (run scripts/setup)";
            return;
        }
        // The portrait at 410x480 in the middle of a grey 640x480 frame, as a webcam would frame a user.
        cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar(90, 90, 90)), scaled;
        cv::resize(photo, scaled, {410, 480}, 0, 0, cv::INTER_AREA);
        scaled.copyTo(canvas(cv::Rect(115, 0, 410, 480)));
        cv::cvtColor(canvas, frame, cv::COLOR_BGR2RGBA);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

bool ready(benchmark::State& state) {
    if (!fixture().engine || fixture().frame.empty()) {
        state.SkipWithError((fixture().error.empty() ? std::string("cannot load") : fixture().error).c_str());
        return false;
    }
    return true;
}

void BM_Detector(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(fixture().engine->detectFaces(fixture().frame, 0.5f));
}

void BM_Landmarks(benchmark::State& state) {
    if (!ready(state)) return;
    auto detections = fixture().engine->detectFaces(fixture().frame, 0.5f);
    if (detections.empty()) return state.SkipWithError("no face in the frame");
    const FaceRegion region = fixture().engine->regionFor(detections[0], 640, 480);
    for (auto _ : state) benchmark::DoNotOptimize(fixture().engine->meshFor(fixture().frame, region, 0.5f));
}

void BM_Blendshapes(benchmark::State& state) {
    if (!ready(state)) return;
    auto faces = fixture().engine->detect(fixture().frame.data, 640, 480, 1, 0.5f, 0.5f);
    if (faces.empty()) return state.SkipWithError("no face in the frame");
    for (auto _ : state) benchmark::DoNotOptimize(estimateBlendshapes(faces[0], 640, 480));
}

// The whole call as the program makes it: image creation (a copy), detection, result release.
void BM_DetectThroughCInterface(benchmark::State& state) {
    if (!ready(state)) return;
    const std::string bundle = env("QUORVEL_RESOURCES", "build/Resources") + "/face_landmarker.task";
    FaceLandmarkerOptions o;
    std::memset(&o, 0, sizeof o);
    o.base_options.model_asset_path = bundle.c_str();
    o.running_mode = kMpRunningModeImage;
    o.num_faces = 1;
    o.min_face_detection_confidence = o.min_face_presence_confidence = o.min_tracking_confidence = 0.5f;
    o.output_face_blendshapes = true;
    MpFaceLandmarkerPtr landmarker = nullptr;
    if (MpFaceLandmarkerCreate(&o, &landmarker, nullptr) != kMpOk) return state.SkipWithError("create failed");
    const cv::Mat& f = fixture().frame;
    for (auto _ : state) {
        MpImagePtr image = nullptr;
        MpImageCreateFromUint8Data(kMpImageFormatSrgba, f.cols, f.rows, f.data, static_cast<int>(f.total() * 4), &image,
                                   nullptr);
        FaceLandmarkerResult result;
        std::memset(&result, 0, sizeof result);
        MpFaceLandmarkerDetectImage(landmarker, image, nullptr, &result, nullptr);
        if (result.face_landmarks_count != 1) state.SkipWithError("face not found");
        MpFaceLandmarkerCloseResult(&result);
        MpImageFree(image);
    }
    MpFaceLandmarkerClose(landmarker, nullptr);
}

BENCHMARK(BM_Detector)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Landmarks)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Blendshapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectThroughCInterface)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
