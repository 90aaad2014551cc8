// One whole detectFromSampleBuffer call (copy, image, detection, conversion) on a frame with a face and on
// one without, at camera sizes. Time is per frame.
#include "QuorvelApp/landmarker/FaceLandmarkerService.h"
#include "QuorvelApp/platform/Resources.h"

#include "landmarker/MediaFrames.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using quorvel::SampleBuffer;

quorvel::FaceLandmarkerService* service() {
    // Built once on first use. It stays null when the task file is absent or the constructor
    // throws ErrorRecord, so each benchmark skips instead of crashing.
    static std::unique_ptr<quorvel::FaceLandmarkerService> instance = []() -> std::unique_ptr<quorvel::FaceLandmarkerService> {
        auto path = quorvel::pathForResource("face_landmarker", "task");
        if (!path) return nullptr;
        try {
            return std::make_unique<quorvel::FaceLandmarkerService>(*path);
        } catch (const quorvel::ErrorRecord&) {
            return nullptr;
        }
    }();
    return instance.get();
}

// Shared body: times whole detection calls on one prepared frame and checks the face count on
// every iteration.
void run(benchmark::State& state, const std::optional<SampleBuffer>& frame, std::size_t expectedFaces) {
    if (!service()) return state.SkipWithError("face_landmarker.task is missing or unusable: run scripts/setup");
    if (!frame) return state.SkipWithError("test media missing: run scripts/setup");
    for (auto _ : state) {
        auto faces = service()->detectFromSampleBuffer(*frame);
        // A failed call or a wrong face count skips mid-run, so a model that misdetects cannot
        // report a misleading time.
        if (!faces || faces->size() != expectedFaces) return state.SkipWithError("unexpected detection result");
        benchmark::DoNotOptimize(faces);
    }
}

void BM_DetectFromSampleBuffer_GraceHopper512x600(benchmark::State& state) {
    // Static, so the frame is built once per process and kept out of the timing. An empty optional
    // means the media is missing.
    static const auto frame = quorvel::test::imageFrame("grace_hopper.jpg");
    run(state, frame, 1);
}

void BM_DetectFromSampleBuffer_Face1280x720(benchmark::State& state) {
    // Places the same portrait on a 1280x720 canvas to measure detection at that camera size.
    static const auto frame = quorvel::test::imageOnCanvas("grace_hopper.jpg", 1280, 720);
    run(state, frame, 1);
}

void BM_DetectFromSampleBuffer_NoFace768x576(benchmark::State& state) {
    // Frame 0 of the video is expected to contain no face, which measures the cost of a miss.
    static const auto frame = quorvel::test::videoFrame("vtest.avi", 0);
    run(state, frame, 0);
}

} // namespace

// Reported in milliseconds per frame.
BENCHMARK(BM_DetectFromSampleBuffer_GraceHopper512x600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectFromSampleBuffer_Face1280x720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectFromSampleBuffer_NoFace768x576)->Unit(benchmark::kMillisecond);

// Supplies main() for the three benchmarks above.
BENCHMARK_MAIN();
