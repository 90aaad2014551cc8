// The detector with all its real pieces and the real face models, fed by the file camera with a real
// recording: frames reach the pipeline, and the wink and mouth machines follow the face. Per-frame
// figures go to $QUORVEL_ARTIFACTS/gestures/megamind_frames.csv.
#include "QuorvelApp/gestures/FaceLandmarkDetector.h"
#include "QuorvelApp/platform/QtMainQueue.h"
#include "QuorvelApp/platform/capture/FileCapture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

struct Row {
    int frame;
    bool face;
    double mouthRatio;
    float blinkLeft = -1, blinkRight = -1;  // -1: the landmarker found no face
    double leftAvg, rightAvg, mouthAvg;
    Wink wink;
    Mouth mouth;
};

// Sits between the detector and the real Vision stand-in and landmarker; runs on the video queue.
struct Recorder {
    std::mutex mutex;
    std::vector<Row> rows;
    std::atomic<FaceLandmarkDetector*> detector{nullptr};
    std::atomic<int> frames{0};

    // Called at the start of each frame: the state the previous frame left behind completes its row.
    void closePrevious() {
        FaceLandmarkDetector* d = detector.load();
        std::lock_guard lock(mutex);
        if (!d || rows.empty()) return;
        Row& row = rows.back();
        row.leftAvg = d->winkState.leftWinkAvg;
        row.rightAvg = d->winkState.rightWinkAvg;
        row.mouthAvg = d->mouthState.mouthAvg;
        row.wink = d->winkState.current;
        row.mouth = d->mouthState.current;
    }
};

class RecordingVision : public FaceLandmarksRequest {
public:
    RecordingVision(std::shared_ptr<FaceLandmarksRequest> inner, std::shared_ptr<Recorder> recorder)
        : inner_(std::move(inner)), recorder_(std::move(recorder)) {}
    FaceLandmarksResult perform(const SampleBuffer& frame, ImageOrientation orientation) override {
        recorder_->closePrevious();
        auto result = inner_->perform(frame, orientation);
        Row row{recorder_->frames++, false, 0};
        if (result.results && !result.results->empty() && result.results->front().landmarks) {
            row.face = true;
            row.mouthRatio = MouthState::ratio(*result.results->front().landmarks);
        }
        std::lock_guard lock(recorder_->mutex);
        recorder_->rows.push_back(row);
        return result;
    }

private:
    std::shared_ptr<FaceLandmarksRequest> inner_;
    std::shared_ptr<Recorder> recorder_;
};

class RecordingLandmarker : public LandmarkerService {
public:
    RecordingLandmarker(std::unique_ptr<LandmarkerService> inner, std::shared_ptr<Recorder> recorder)
        : inner_(std::move(inner)), recorder_(std::move(recorder)) {}
    Expected<std::vector<FaceLandmarkData>> detectFromSampleBuffer(const SampleBuffer& sampleBuffer) override {
        auto faces = inner_->detectFromSampleBuffer(sampleBuffer);
        if (faces && !faces->empty()) {
            std::lock_guard lock(recorder_->mutex);
            auto& shapes = faces->front().blendshapes;
            recorder_->rows.back().blinkLeft = shapes.count("eyeBlinkLeft") ? shapes.at("eyeBlinkLeft") : 0;
            recorder_->rows.back().blinkRight = shapes.count("eyeBlinkRight") ? shapes.at("eyeBlinkRight") : 0;
        }
        return faces;
    }

private:
    std::unique_ptr<LandmarkerService> inner_;
    std::shared_ptr<Recorder> recorder_;
};

TEST(DetectorVideoTest, FramesOfARealRecordingReachThePipelineAndMoveTheMachines) {
    const char* media = std::getenv("QUORVEL_MEDIA");
    const fs::path video = fs::path(media ? media : ".media") / "Megamind.avi";
    if (!fs::exists(video)) GTEST_SKIP() << "test media missing: " << video;
    ::setenv("QUORVEL_MICROPHONE", "none", 1);

    static int argc = 1;
    static char name[] = "detector_video_e2e_tests";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    setMainQueueBackend(std::make_shared<QtMainQueue>());

    auto recorder = std::make_shared<Recorder>();
    auto environment = defaultDetectorEnvironment();
    environment.faceLandmarks = std::make_shared<RecordingVision>(environment.faceLandmarks, recorder);
    auto makeService = environment.makeLandmarkerService;
    environment.makeLandmarkerService = [makeService, recorder](const std::string& path) -> std::unique_ptr<LandmarkerService> {
        return std::make_unique<RecordingLandmarker>(makeService(path), recorder);
    };
    // Every frame analysed, however slow the machine: the machines see the whole recording.
    environment.defaultVideoDevice = [video] {
        return std::make_shared<FileCaptureDevice>(video.string(), FileCaptureDevice::Pacing::everyFrame);
    };
    auto detector = FaceLandmarkDetector::create(std::move(environment));
    ASSERT_TRUE(detector->mp) << "the face landmarker did not load";
    recorder->detector = detector.get();

    // The recording has 270 frames, about 11 s; each one is analysed in turn.
    constexpr int recordingFrames = 270;
    QDeadlineTimer deadline(std::chrono::minutes(30));
    while (recorder->frames.load() < recordingFrames && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    detector->captureSession->stopRunning();
    EXPECT_EQ(recorder->frames.load(), recordingFrames);
    // The last frame's state is read on the video queue, once its analysis is over.
    auto videoQueue = detector->captureSession->outputs().front()->sampleBufferCallbackQueue();
    videoQueue->sync([&] { recorder->closePrevious(); });
    QCoreApplication::processEvents();

    std::vector<Row> rows;
    {
        std::lock_guard lock(recorder->mutex);
        rows = recorder->rows;
    }
    const char* artifacts = std::getenv("QUORVEL_ARTIFACTS");
    const fs::path out = fs::path(artifacts ? artifacts : "artifacts") / "gestures";
    fs::create_directories(out);
    std::ofstream csv(out / "megamind_frames.csv");
    csv << "frame,face,mouth_ratio,blink_left,blink_right,left_avg,right_avg,mouth_avg,wink,mouth\n";
    int faces = 0, blinks = 0, opened = 0;
    double maxMouthAvg = 0, maxLeftAvg = 0, maxRightAvg = 0;
    for (const Row& r : rows) {
        csv << r.frame << ',' << r.face << ',' << r.mouthRatio << ',' << r.blinkLeft << ',' << r.blinkRight << ','
            << r.leftAvg << ',' << r.rightAvg << ',' << r.mouthAvg << ',' << int(r.wink) << ',' << int(r.mouth) << '\n';
        faces += r.face;
        blinks += r.blinkLeft >= 0;
        opened += r.mouth == Mouth::opened;
        maxMouthAvg = std::max(maxMouthAvg, r.mouthAvg);
        maxLeftAvg = std::max(maxLeftAvg, r.leftAvg);
        maxRightAvg = std::max(maxRightAvg, r.rightAvg);
    }
    std::printf("analysed %zu frames: %d with a Vision face, %d with blink scores; max averages: left %.3f right %.3f "
                "mouth %.3f; %d frames with the mouth opened\n",
                rows.size(), faces, blinks, maxLeftAvg, maxRightAvg, maxMouthAvg, opened);
    EXPECT_EQ(rows.size(), std::size_t(recordingFrames));
    EXPECT_GT(faces, int(rows.size()) * 8 / 10);
    EXPECT_GT(blinks, faces * 8 / 10);
    // The machines move: the mouth average follows the mouth's opening, the blink averages the eyelids.
    EXPECT_GT(maxMouthAvg, 0.2);
    EXPECT_GT(maxLeftAvg, 0.0);
    EXPECT_GT(maxRightAvg, 0.0);
    detector.reset();
}

} // namespace
