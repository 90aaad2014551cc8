// What one analysed frame costs on one core: FaceLandmarkDetector::processFrame on a 640x480 BGRA frame
// showing a face, with the real Vision stand-in (face mesh) and the real landmarker, and with scripted
// ones to show the cost of the steps alone. The process is pinned to one CPU; "fps" is the analysed
// frame rate that follows (frames arriving meanwhile are dropped).
#include "QuorvelApp/gestures/FaceLandmarkDetector.h"
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/Resources.h"

#include <QImage>
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace quorvel;

namespace {

class NoDictation : public DictationControl {
public:
    void startListening() override {}
    void stopListening() override {}
};

std::shared_ptr<BgraPixelBuffer> faceFrame() {
    const char* media = std::getenv("QUORVEL_MEDIA");
    const auto path = std::filesystem::path(media ? media : ".media") / "grace_hopper.jpg";
    QImage image(QString::fromStdString(path.string()));
    if (image.isNull()) return nullptr;
    // 640x480 as a camera gives it: the picture letterboxed on grey, face upright.
    QImage frame(640, 480, QImage::Format_ARGB32);
    frame.fill(Qt::gray);
    const QImage scaled = image.scaledToHeight(480, Qt::SmoothTransformation).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < 480; ++y)
        std::memcpy(frame.scanLine(y) + (640 - scaled.width()) / 2 * 4, scaled.constScanLine(y), scaled.width() * 4);
    auto buffer = std::make_shared<BgraPixelBuffer>(640, 480);
    for (int y = 0; y < 480; ++y) std::memcpy(buffer->mutableBytes() + y * buffer->bytesPerRow(), frame.constScanLine(y), 640 * 4);
    return buffer;
}

DetectorEnvironment quietEnvironment(DetectorEnvironment environment) {
    environment.makeDictationManager = [] { return std::make_shared<NoDictation>(); };
    environment.audioPlayers = nullptr;
    environment.defaultVideoDevice = [] { return std::shared_ptr<CaptureDevice>(); };
    environment.makeWinkProgressOverlay = nullptr;
    environment.showModeHUD = nullptr;
    return environment;
}

// Seconds per frame as milliseconds, and the analysed frame rate.
void report(benchmark::State& state) {
    const double frames = double(state.iterations());
    state.counters["ms_per_frame"] = benchmark::Counter(frames * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

void BM_ProcessFrame_RealModels_640x480(benchmark::State& state) {
    setMainQueueBackend(std::make_shared<ManualMainQueue>());
    auto frame = faceFrame();
    if (!frame) return state.SkipWithError("test media grace_hopper.jpg missing");
    auto detector = FaceLandmarkDetector::create(quietEnvironment(defaultDetectorEnvironment()));
    if (!detector->mp) return state.SkipWithError("face landmarker model missing");
    const SampleBuffer sample(frame);
    detector->processFrame(sample);  // loads the face mesh
    for (auto _ : state) detector->processFrame(sample);
    report(state);
    state.counters["face_found"] = detector->mouthState.mouthAvg > 0 ? 1 : 0;
}
BENCHMARK(BM_ProcessFrame_RealModels_640x480)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

class OneFace : public FaceLandmarksRequest {
public:
    FaceLandmarksResult perform(const SampleBuffer&, ImageOrientation) override {
        std::vector<Point> lips(12, Point{0.5, 0.5});
        lips[0] = {0.3, 0.5};
        lips[6] = {0.7, 0.5};
        lips[3] = {0.5, 0.55};
        lips[9] = {0.5, 0.45};
        return {std::vector{observationWithOuterLips(lips)}, std::nullopt};
    }
};
class OneLandmarkerFace : public LandmarkerService {
public:
    Expected<std::vector<FaceLandmarkData>> detectFromSampleBuffer(const SampleBuffer&) override {
        FaceLandmarkData face;
        face.blendshapes = {{"eyeBlinkLeft", 0.02f}, {"eyeBlinkRight", 0.03f}};
        return std::vector{face};
    }
};

void BM_ProcessFrame_StepsOnly(benchmark::State& state) {
    setMainQueueBackend(std::make_shared<ManualMainQueue>());
    auto environment = quietEnvironment(defaultDetectorEnvironment());
    environment.faceLandmarks = std::make_shared<OneFace>();
    environment.makeLandmarkerService = [](const std::string&) -> std::unique_ptr<LandmarkerService> {
        return std::make_unique<OneLandmarkerFace>();
    };
    environment.pathForResource = [](std::string_view, std::string_view) { return std::optional<std::string>("x"); };
    auto detector = FaceLandmarkDetector::create(environment);
    const SampleBuffer sample(std::make_shared<BgraPixelBuffer>(640, 480));
    for (auto _ : state) detector->processFrame(sample);
    state.counters["us_per_frame"] =
        benchmark::Counter(double(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessFrame_StepsOnly)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // One core, as the per-frame budget is stated.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
