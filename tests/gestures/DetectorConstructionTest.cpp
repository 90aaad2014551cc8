// Construction order, the camera wiring and its failures, the landmarker's absence, and the cue players.
#include "tests/gestures/DetectorTestSupport.h"

#include <condition_variable>

namespace quorvel::testing {
namespace {

using Lines = std::vector<std::string>;

class LoggingTaps : public ScriptedEventTapSystem {
public:
    explicit LoggingTaps(Log& log) : log_(log) {}
    std::shared_ptr<MachPort> tapCreate(EventTapLocation l, EventTapPlacement p, EventTapOptions o, EventMask m,
                                        EventTapCallBack c, void* u) override {
        log_.add("tap create");
        return ScriptedEventTapSystem::tapCreate(l, p, o, m, c, u);
    }

private:
    Log& log_;
};

class DetectorConstructionTest : public DetectorHarness {};

// The expected log fixes the construction order. Dictation comes first, then the landmarker from
// face_landmarker.task under the fake /resources/ root, then the event tap and the camera lookup,
// and last the capture start handed to the global queue. The cue players are checked separately,
// from the sound factory's own record.
TEST_F(DetectorConstructionTest, BuildsInOrderDictationPlayersLandmarkerTapThenCamera) {
    taps = std::make_shared<LoggingTaps>(log);
    environment.eventTaps = taps;
    // SetUp made every cue play write to the log. Clearing onPlay keeps plays out, so the log
    // holds only construction steps.
    sounds->onPlay = nullptr;
    camera = std::make_shared<MemoryCaptureDevice>();
    std::vector<std::string> soundOrder;
    environment.makeDictationManager = [this] {
        log.add("make dictation");
        // No player may exist yet when dictation is made; a non-empty record here would mean the
        // players were built first.
        EXPECT_TRUE(sounds->calls().empty());
        return std::make_shared<LoggingDictation>(log);
    };
    detector = FaceLandmarkDetector::create(environment);
    EXPECT_EQ(log.take(), (Lines{"make dictation", "make landmarker /resources/face_landmarker.task", "tap create",
                                 "default device", "global queue"}));
    Lines players;
    for (const auto& call : sounds->calls())
        players.push_back(call.cue + " " + call.what + (call.what == "volume" ? " " + formatAmount(call.value) : ""));
    // Each cue is made, given its volume and prepared before the next cue starts. The volumes are
    // 0.5 for click, 0.15 for both beeps, 0.25 for pingbing and 1 for softbuzz.
    EXPECT_EQ(players, (Lines{"click make", "click volume 0.5", "click prepare", "beep_up make", "beep_up volume 0.15",
                              "beep_up prepare", "beep_down make", "beep_down volume 0.15", "beep_down prepare",
                              "pingbing make", "pingbing volume 0.25", "pingbing prepare", "softbuzz make",
                              "softbuzz volume 1", "softbuzz prepare"}));
    EXPECT_EQ(detector->mode(), Mode::click);
    EXPECT_EQ(detector->lastActiveMode, Mode::click);
    EXPECT_FALSE(detector->scrollStart);
    EXPECT_FALSE(detector->wasDictating);
    EXPECT_FALSE(detector->mouthHoldActive);
    EXPECT_FALSE(detector->hasWinkProgressOverlay());
    EXPECT_EQ(detector->mouthHoldDelay, 0.5);
    EXPECT_EQ(detector->leftWinkLongHoldDelay, 1.5);
}

TEST_F(DetectorConstructionTest, WithoutACameraNothingIsWiredOrStartedAndNoCuePlays) {
    // The harness camera is null unless a test sets one. Without it, no input or output is added
    // and nothing is queued on the global queue.
    build();
    EXPECT_TRUE(globalWork.empty());
    EXPECT_TRUE(detector->captureSession->inputs().empty());
    EXPECT_TRUE(detector->captureSession->outputs().empty());
    EXPECT_EQ(detector->mode(), Mode::click);
    EXPECT_TRUE(sounds->plays().empty());
}

TEST_F(DetectorConstructionTest, ACameraThatCannotBeOpenedLeavesTheSessionUnwired) {
    camera = std::make_shared<MemoryCaptureDevice>();
    // openError makes the single open attempt fail. The test expects the session to stay unwired
    // and no stderr line to be written for it.
    camera->openError = "busy";
    build();
    EXPECT_EQ(camera->openCount(), 1);
    EXPECT_TRUE(globalWork.empty());
    EXPECT_TRUE(detector->captureSession->inputs().empty());
    EXPECT_TRUE(take({"stderr"}).empty());
}

// At construction the start is only queued. Running that queued work by hand is what starts the
// session, and startCount confirms it ran exactly once.
TEST_F(DetectorConstructionTest, TheCameraDeliversLateDroppingBgraFramesAndStartsOnceOnTheGlobalQueue) {
    camera = std::make_shared<MemoryCaptureDevice>();
    build();
    ASSERT_EQ(detector->captureSession->outputs().size(), 1u);
    const auto& output = detector->captureSession->outputs().front();
    EXPECT_TRUE(output->alwaysDiscardsLateVideoFrames());
    EXPECT_EQ(output->videoSettings().pixelFormatType, kPixelFormatType_32BGRA);
    EXPECT_EQ(detector->captureSession->inputs().size(), 1u);
    ASSERT_EQ(globalWork.size(), 1u);
    EXPECT_FALSE(detector->captureSession->isRunning());
    globalWork.front()();
    EXPECT_TRUE(detector->captureSession->isRunning());
    EXPECT_EQ(detector->captureSession->startCount(), 1);
    EXPECT_TRUE(camera->running());
}

// Counts frames on whatever thread Vision is asked on.
class CountingVision : public FaceLandmarksRequest {
public:
    FaceLandmarksResult perform(const SampleBuffer&, ImageOrientation orientation) override {
        std::lock_guard lock(mutex);
        ++count;
        // Latches false as soon as any frame is analysed on the thread that constructed this
        // object.
        onVideoQueue = onVideoQueue && !testThreadHere();
        lastOrientation = orientation;
        changed.notify_all();
        return {std::vector<FaceObservation>{}, std::nullopt};
    }
    bool waitFor(int frames) {
        std::unique_lock lock(mutex);
        // Waits up to five seconds for count to reach frames. The predicate is rechecked on every
        // wake-up, and a count that is already high enough returns at once.
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return count >= frames; });
    }
    bool testThreadHere() const { return std::this_thread::get_id() == testThread; }
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    bool onVideoQueue = true;
    ImageOrientation lastOrientation = ImageOrientation::up;
    // Captured when the object is built, which the test below does on the test thread.
    std::thread::id testThread = std::this_thread::get_id();
};

TEST_F(DetectorConstructionTest, FramesFromTheCameraReachThePipelineOnTheVideoQueue) {
    camera = std::make_shared<MemoryCaptureDevice>();
    auto counting = std::make_shared<CountingVision>();
    environment.faceLandmarks = counting;
    build();
    globalWork.front()();
    const auto& output = detector->captureSession->outputs().front();
    int pushed = 0;
    for (int i = 0; i < 3; ++i) {
        camera->push(SampleBuffer(std::make_shared<BgraPixelBuffer>(8, 8)));
        ++pushed;
        // Frames the output discards as late never reach perform, so the target is frames pushed
        // minus frames dropped: after three pushes with one dropped, the wait is for two analysed
        // frames.
        ASSERT_TRUE(counting->waitFor(pushed - int(output->droppedFrames())));
    }
    EXPECT_TRUE(counting->onVideoQueue);
    EXPECT_EQ(counting->lastOrientation, ImageOrientation::leftMirrored);
}

TEST_F(DetectorConstructionTest, ADetectorGoneBeforeTheQueuedStartRunsNeverStartsCapture) {
    camera = std::make_shared<MemoryCaptureDevice>();
    build();
    // The local copy keeps the session alive after the detector goes, so its startCount can still
    // be read.
    auto session = detector->captureSession;
    detector.reset();
    globalWork.front()();
    EXPECT_EQ(session->startCount(), 0);
    EXPECT_FALSE(camera->running());
}

TEST_F(DetectorConstructionTest, AMissingLandmarkerModelLeavesMpAbsentWithOneLine) {
    // pathForResource returns nothing for this name, so no landmarker is made. Exactly one line,
    // from stderr or "make landmarker", must remain, and it must name the model file.
    missingResources = {"face_landmarker"};
    detector = FaceLandmarkDetector::create(environment);
    EXPECT_FALSE(detector->mp);
    auto lines = take({"stderr", "make landmarker"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("face_landmarker.task"), std::string::npos) << lines[0];
}

TEST_F(DetectorConstructionTest, AFailingLandmarkerModelLeavesMpAbsentAndTheRestWorking) {
    // The factory throws this record. mp stays empty, but the record's text reaches stderr, and
    // the drag tap and the queued camera start are still set up.
    landmarkerLoadError = ErrorRecord("FaceLandmarkerBridge", 3, "bad model bundle");
    camera = std::make_shared<MemoryCaptureDevice>();
    detector = FaceLandmarkDetector::create(environment);
    EXPECT_FALSE(detector->mp);
    auto lines = take({"stderr"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("bad model bundle"), std::string::npos) << lines[0];
    EXPECT_TRUE(detector->dragEventTap);
    EXPECT_EQ(globalWork.size(), 1u);
}

TEST_F(DetectorConstructionTest, AnUnreadableCueIsSilentWhileTheOthersPlay) {
    // The recording factory makes no player for pingbing, so that member is null. playCue on it
    // records nothing, while each click play records a rewind to 0 followed by a play.
    sounds->unreadable = {"pingbing"};
    build();
    EXPECT_FALSE(detector->pingBingPlayer);
    EXPECT_TRUE(detector->player && detector->beepUpPlayer && detector->beepDownPlayer && detector->softBuzzPlayer);
    FaceLandmarkDetector::playCue(detector->pingBingPlayer);
    FaceLandmarkDetector::playCue(detector->player);
    FaceLandmarkDetector::playCue(detector->player);
    Lines calls;
    for (const auto& call : sounds->calls()) calls.push_back(call.cue + " " + call.what + " " + formatAmount(call.value));
    // Every play starts from the beginning.
    EXPECT_EQ(calls, (Lines{"click rewind 0", "click play 0", "click rewind 0", "click play 0"}));
}

} // namespace
} // namespace quorvel::testing
