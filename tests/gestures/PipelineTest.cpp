// The per-frame pipeline, driven frame by frame with scripted Vision and landmarker results on a manual
// clock; the main queue is drained after every frame unless a test says otherwise.
#include "tests/gestures/DetectorTestSupport.h"

#include "QuorvelApp/dictation/DictationManager.h"
#include "QuorvelApp/input/InputStats.h"
#include "QuorvelApp/platform/audio/MemoryAudioEngine.h"

namespace quorvel::testing {
namespace {

using Lines = std::vector<std::string>;

// Each test starts with a freshly built detector; take() with a list keeps only the lines that
// begin with one of the given words, so "start" and "stop" catch startListening and stopListening.
class PipelineTest : public DetectorHarness {
protected:
    void SetUp() override {
        DetectorHarness::SetUp();
        build();
    }
    // The gesture-visible effects, without the overlay's creation.
    Lines effects() { return take({"cue", "ring", "HUD", "mode", "post", "scroll", "start", "stop"}); }
    // The counter is shared by the whole process, so tests compare it with the value read at their
    // own start instead of an absolute count.
    std::int64_t clicks() { return InputStats::shared().clickCount.get(); }
};

// Thirty frames in all, none of which may change state or leave work queued for the main thread.
TEST_F(PipelineTest, NobodyInViewChangesNothing) {
    using V = FrameScript::Vision;
    frames(nobody(), 10);
    // Vision answers but reports no face, and then a face with no landmarks; the landmarker is
    // never reached in either case.
    frames(FrameScript{V::noResults, 1.0, std::pair{kClosed, 0.0f}}, 5);
    frames(FrameScript{V::noLandmarks, 1.0, std::pair{kClosed, 0.0f}}, 5);
    // A face that the landmarker fails on ends the frame the same way.
    FrameScript failing = face(kClosed, 0, 1.0);
    // Vision finds a face here, so these ten frames are the only ones that reach the landmarker.
    failing.landmarkerError = true;
    frames(failing, 10);

    EXPECT_TRUE(take().empty());
    EXPECT_EQ(pendingOnMain(), 0u);
    EXPECT_EQ(detector->winkState.leftWinkAvg, 0);
    EXPECT_EQ(detector->mouthState.mouthAvg, 0);
    EXPECT_EQ(landmarker->calls, 10);  // only the frames in which Vision found a face
    // Every one of the 10 + 5 + 5 + 10 frames sends its image to Vision in the same orientation.
    EXPECT_EQ(vision->orientations, std::vector<ImageOrientation>(30, ImageOrientation::leftMirrored));
}

// The request reports failure yet still carries a face, and three open-mouth frames are enough to
// reach Mouth::opened.
TEST_F(PipelineTest, AFailedVisionRequestWithResultsIsStillAnalysed) {
    FrameScript script = face(0, 0, 1.0);
    script.vision = FrameScript::Vision::failedWithFace;
    frames(script, 3);
    EXPECT_EQ(detector->mouthState.current, Mouth::opened);
}

// Sixteen frames after opening make 0.5 s, so each frame is 1/32 s; 64 frames without a face
// therefore make 2 s.
TEST_F(PipelineTest, AFaceLeavingDuringAHoldKeepsTheButtonDown) {
    until(Mouth::opened, open(1.0));
    frames(open(1.0), 16);  // 0.5 s
    ASSERT_TRUE(detector->mouthHoldActive);
    EXPECT_EQ(effects(), (Lines{"cue click", "post down", "post up", "cue click", "post down"}));

    frames(nobody(), 64);
    EXPECT_TRUE(effects().empty());
    EXPECT_TRUE(detector->mouthHoldActive);
    // A mouse move passing through the event tap is rewritten in place as a left drag, which shows
    // that the button is still held.
    Event movement;
    movement.type = EventType::mouseMoved;
    taps->deliver(movement);
    EXPECT_EQ(movement.type, EventType::leftMouseDragged);

    until(Mouth::closed, open(0));
    EXPECT_EQ(effects(), (Lines{"cue click", "post up"}));
    EXPECT_FALSE(detector->mouthHoldActive);
}

TEST_F(PipelineTest, LandmarkerWithoutAFaceHoldsTheWinkWhileMouthAndModeRun) {
    until(Wink::left, face(kClosed, 0));
    // These values are kept to show that frames without landmarks freeze the wink averages rather
    // than decay them.
    const double left = detector->winkState.leftWinkAvg, right = detector->winkState.rightWinkAvg;
    EXPECT_EQ(effects(), (Lines{"cue pingbing", "ring show"}));

    // 1.6 s with Vision's face and an open mouth but no face from the landmarker.
    frames(noBlinkFace(1.0), 52);
    EXPECT_EQ(detector->winkState.current, Wink::left);
    EXPECT_EQ(detector->winkState.leftWinkAvg, left);
    EXPECT_EQ(detector->winkState.rightWinkAvg, right);
    // The mouth clicks and presses in click mode; the wink still reaches 1.5 s and pauses, and the next
    // frame in pause releases the press without a cue.
    EXPECT_EQ(effects(), (Lines{"cue click", "post down", "post up", "cue click", "post down", "ring hide",
                                "mode will change from Click Mode", "cue beep_down", "HUD Paused", "post up"}));
    EXPECT_EQ(detector->mode(), Mode::pause);
}

// Frame 47 lands 1/32 s short of 1.5 s, so the pause fires exactly on the 48th, and once only; 48
// more frames reach 3 s.
TEST_F(PipelineTest, AThreeSecondLeftWinkPausesOnceAtOnePointFiveAndItsEndOnlyHidesTheRing) {
    until(Wink::left, face(kClosed, 0));
    take();
    frames(face(kClosed, 0), 47);  // the last at 1.46875 s
    EXPECT_TRUE(effects().empty());
    frame(face(kClosed, 0));  // 1.5 s exactly: reached
    EXPECT_EQ(effects(), (Lines{"ring hide", "mode will change from Click Mode", "cue beep_down", "HUD Paused"}));
    frames(face(kClosed, 0), 48);  // on to 3 s
    EXPECT_TRUE(effects().empty());
    // The wink ends while the mode is already pause, so the only effect left is hiding the ring.
    frame(open());
    EXPECT_EQ(detector->winkState.current, Wink::none);
    EXPECT_EQ(effects(), Lines{"ring hide"});
    EXPECT_EQ(detector->mode(), Mode::pause);
}

// At 1/32 s per frame, 31 frames after the wink begins are about 1 s, which is under 1.5 s, so the
// wink counts as short and switches Click to Dictate; take() with no list also shows the overlay
// being created.
TEST_F(PipelineTest, AOneSecondWinkShowsTheRingThenHidesItAndTogglesInThatOrder) {
    until(Wink::left, face(kClosed, 0));
    frames(face(kClosed, 0), 31);
    frame(open());
    EXPECT_EQ(take(), (Lines{"cue pingbing", "make overlay 1.5", "ring show", "ring hide",
                             "mode will change from Click Mode", "HUD Dictate Mode"}));
    EXPECT_EQ(detector->mode(), Mode::dictate);
    EXPECT_FALSE(detector->leftWinkStartedAt);
    EXPECT_FALSE(detector->leftWinkLongHoldFired);
}

TEST_F(PipelineTest, AWinkLastSeenAtOnePointFourSecondsCountsAsShort) {
    until(Wink::left, face(kClosed, 0));
    const double start = *detector->leftWinkStartedAt;
    // The clock is set by hand: the last closed frame comes at 1.4 s and the open frame at 1.6 s,
    // so the length is judged from the last frame in which the wink was seen.
    now = start + 1.4;
    frame(face(kClosed, 0));
    now = start + 1.6;
    frame(open());
    EXPECT_EQ(effects(), (Lines{"cue pingbing", "ring show", "ring hide", "mode will change from Click Mode",
                                "HUD Dictate Mode"}));
}

// The lines from entering pause are dropped so that only the wink's own effects are compared.
TEST_F(PipelineTest, AShortWinkInPauseShowsTheRingButLeavesTheMode) {
    detector->togglePause();
    take();
    until(Wink::left, face(kClosed, 0));
    frames(face(kClosed, 0), 5);
    frame(open());
    EXPECT_EQ(effects(), (Lines{"cue pingbing", "ring show", "ring hide"}));
    EXPECT_EQ(detector->mode(), Mode::pause);
}

TEST_F(PipelineTest, MouthOpenHoldAndCloseClickPressAndReleaseWithThreeCues) {
    const auto before = clicks();
    until(Mouth::opened, open(1.0));
    const double openedAt = *detector->mouthOpenedAt;
    // Fifteen more frames still fall short of the 0.5 s hold time; the sixteenth starts the hold
    // without resetting the moment the mouth opened.
    frames(open(1.0), 15);  // up to 0.46875 s
    EXPECT_FALSE(detector->mouthHoldActive);
    frame(open(1.0));  // 0.5 s
    EXPECT_TRUE(detector->mouthHoldActive);
    EXPECT_EQ(*detector->mouthOpenedAt, openedAt);
    until(Mouth::closed, open(0));
    EXPECT_EQ(effects(), (Lines{"cue click", "post down", "post up", "cue click", "post down", "cue click", "post up"}));
    // The count rises by two, one for each "post down" in the list above.
    EXPECT_EQ(clicks(), before + 2);
    EXPECT_FALSE(detector->mouthOpenedAt);
}

// Three frames are well within the hold time, so the mouth gives a single click and closing it
// adds nothing.
TEST_F(PipelineTest, AMouthOpenedAndClosedWithinTheHoldTimeClicksOnceAndClosesSilently) {
    const auto before = clicks();
    until(Mouth::opened, open(1.0));
    frames(open(1.0), 3);
    until(Mouth::closed, open(0));
    EXPECT_EQ(effects(), (Lines{"cue click", "post down", "post up"}));
    EXPECT_EQ(clicks(), before + 1);
}

// The mouth opens while the mode is dictate, so entering click mode with it open must not press;
// only a close followed by a new open clicks.
TEST_F(PipelineTest, AMouthAlreadyOpenWhenTheModeBecomesClickWaitsForACloseAndOpen) {
    detector->toggleMode();  // dictate
    until(Mouth::opened, open(1.0));
    detector->toggleMode();  // click, with the mouth open
    take();
    frames(open(1.0), 40);
    EXPECT_EQ(effects(), Lines{"stopListening"});
    until(Mouth::closed, open(0));
    EXPECT_TRUE(effects().empty());
    until(Mouth::opened, open(1.0));
    EXPECT_EQ(effects(), (Lines{"cue click", "post down", "post up"}));
}

TEST_F(PipelineTest, AHoldOnEnteringDictateStartsDictationFirstThenReleasesWithoutACue) {
    until(Mouth::opened, open(1.0));
    frames(open(1.0), 16);
    ASSERT_TRUE(detector->mouthHoldActive);
    detector->toggleMode();
    take();
    frame(open(1.0));
    // Dictation starts before the held button is released, and the release has no cue.
    EXPECT_EQ(effects(), (Lines{"startListening", "post up"}));
    EXPECT_FALSE(detector->mouthHoldActive);
    EXPECT_FALSE(detector->mouthOpenedAt);
    // Later frames in dictate neither start again nor touch the button.
    frames(open(0), 3);
    frames(open(1.0), 20);
    EXPECT_TRUE(effects().empty());
}

// An unplugged camera (or a file camera at its end) sends no frame in which the mouth could close: the held
// press is released at once, without a cue, and the mouth still open when frames return presses nothing.
TEST_F(PipelineTest, ALostCameraReleasesAHeldPressWithoutACue) {
    // The lost-camera callback is called directly, so the queue is drained by hand, as it would be
    // after a frame, before the effects are read.
    until(Mouth::opened, open(1.0));
    frames(open(1.0), 16);
    ASSERT_TRUE(detector->mouthHoldActive);
    take();
    CaptureVideoDataOutput output;
    detector->captureOutputLostCamera(output);
    drain();
    EXPECT_EQ(effects(), Lines{"post up"});
    EXPECT_FALSE(detector->mouthHoldActive);
    EXPECT_FALSE(detector->mouthOpenedAt);
    // The mouth is still open when frames return, so it presses nothing, and closing it is silent.
    frames(open(1.0), 40);
    until(Mouth::closed, open(0));
    EXPECT_TRUE(effects().empty());
    // Without a hold, a lost camera changes nothing.
    detector->captureOutputLostCamera(output);
    drain();
    EXPECT_TRUE(effects().empty());
}

// Toggling the mode alone starts or stops nothing; the change takes effect on the next frame that
// has a face.
TEST_F(PipelineTest, DictationFollowsTheModeOnlyOnFramesWithAFace) {
    detector->toggleMode();
    take();
    frames(nobody(), 5);
    EXPECT_TRUE(effects().empty());
    frame(open());
    EXPECT_EQ(effects(), Lines{"startListening"});
    detector->togglePause();
    take();
    frames(nobody(), 5);
    EXPECT_TRUE(effects().empty());
    frame(open());
    EXPECT_EQ(effects(), Lines{"stopListening"});
}

TEST_F(PipelineTest, WithoutAWhisperModelDictateCallsStartListeningOnceAndClickStopsOnce) {
    Lines printed;
    std::mutex printedMutex;
    // A real DictationManager is used, with no model resource and an in-memory audio engine; its
    // printed lines are collected under a mutex.
    environment.makeDictationManager = [&]() -> std::shared_ptr<DictationControl> {
        DictationManager::Environment env;
        env.pathForResource = [](std::string_view, std::string_view) { return std::optional<std::string>(); };
        env.makeAudioEngine = [] { return std::make_unique<MemoryAudioEngine>(AudioFormat{48000, 1}); };
        env.print = [&](const std::string& line) {
            std::lock_guard lock(printedMutex);
            printed.push_back(line);
        };
        struct Control : DictationControl {
            std::shared_ptr<DictationManager> manager;
            void startListening() override { manager->startListening(); }
            void stopListening() override { manager->stopListening(); }
        };
        auto control = std::make_shared<Control>();
        control->manager = DictationManager::create(env);
        return control;
    };
    build();
    // Lines printed while building are cleared, so that only the two mode toggles are compared.
    printed.clear();
    detector->toggleMode();
    frames(open(), 10);
    detector->toggleMode();
    frames(open(), 10);
    // Ten dictate frames give one failed start, and ten click frames give one stop.
    EXPECT_EQ(printed, (Lines{"[Dictation] Cannot start: no whisper model loaded", "[Dictation] Stopped"}));
    EXPECT_FALSE(detector->wasDictating);
    detector.reset();  // its manager prints into this test's lines
}

// The pointer's offset from where scrolling began, the expected "scroll" amount as text, and the
// wheel value that is posted.
struct ScrollCase {
    double dx, dy;
    const char* amount;
    int wheel;
};

TEST_F(PipelineTest, ARightWinkScrollsByTheVerticalOffsetBeyondTheDeadZoneInEveryMode) {
    // The table gives the examples: a dy of 10 or less either way gives 0, 12 gives 0.4 but posts
    // a wheel of 0, 15 posts 1 and 60 posts 10; horizontal offsets alone give 0.
    const std::vector<ScrollCase> cases = {
        {0, 12, "0.4", 0},   {0, 15, "1", 1},   {0, 60, "10", 10}, {0, -60, "-10", -10}, {0, 10, "0", 0},
        {0, -10, "0", 0},    {0, 3, "0", 0},    {0, -15, "-1", -1}, {300, 0, "0", 0},     {-200, 0, "0", 0},
    };
    // Each pass builds a new detector: 0 stays in click, 1 toggles to dictate, and 2 then toggles
    // pause.
    for (int modeToggles : {0, 1, 2}) {  // click, dictate, pause
        SCOPED_TRACE(modeToggles);
        build();
        if (modeToggles >= 1) detector->toggleMode();
        if (modeToggles == 2) detector->togglePause();
        take();
        const Point start{400, 500};
        movePointer(start);
        until(Wink::right, face(0, kClosed));
        EXPECT_EQ(take({"HUD", "cue"}), (Lines{"HUD Scroll On", "cue softbuzz"}));
        EXPECT_EQ(*detector->scrollStart, start);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
            movePointer({start.x + c.dx, start.y + c.dy});
            frame(face(0, kClosed));
            Lines expected{std::string("scroll ") + c.amount, "post scroll " + std::to_string(c.wheel)};
            auto got = effects();
            // Lines beginning with "start" only appear in some modes, so they are dropped to make
            // every mode expect the same lines.
            got.erase(std::remove_if(got.begin(), got.end(), [](auto& l) { return l.rfind("start", 0) == 0; }), got.end());
            EXPECT_EQ(got, expected);
        }
        frame(open());
        EXPECT_EQ(effects(), (Lines{"HUD Scroll Off", "cue softbuzz"}));
        EXPECT_EQ(*detector->scrollStart, start);  // kept after the wink
        // A second open frame after the wink has ended must produce nothing.
        frame(open());
        EXPECT_TRUE(effects().empty());
    }
}

// Without the sound resource both cues are left out, but the HUD lines and the scroll, a 20 offset
// giving 2, still happen.
TEST_F(PipelineTest, WithoutTheSoftbuzzFileScrollingWorksAndBothEdgesAreSilent) {
    missingResources = {"softbuzz"};
    build();
    until(Wink::right, face(0, kClosed));
    movePointer({pointer().x, pointer().y + 20});
    frame(face(0, kClosed));
    frame(open());
    EXPECT_EQ(effects(), (Lines{"HUD Scroll On", "scroll 2", "post scroll 2", "HUD Scroll Off"}));
}

TEST_F(PipelineTest, HandOffsHoldTheDetectorUntilTheMainThreadRunsThem) {
    // Work handed to the main thread stays queued until drain() is called.
    drainAfterFrames = false;
    until(Wink::left, face(kClosed, 0));
    frame(open());
    take();
    // The detector is released before the queue runs, yet every queued line still appears, so each
    // hand-off keeps the detector alive.
    detector.reset();
    drain();
    EXPECT_EQ(take(), (Lines{"make overlay 1.5", "ring show", "ring hide", "mode will change from Click Mode",
                             "HUD Dictate Mode"}));
}

// Two complete left winks produce only one creation line.
TEST_F(PipelineTest, TheOverlayIsMadeAtTheFirstLeftWinkAndThenReused) {
    EXPECT_FALSE(detector->hasWinkProgressOverlay());
    for (int wink = 0; wink < 2; ++wink) {
        until(Wink::left, face(kClosed, 0));
        frame(open());
    }
    EXPECT_TRUE(detector->hasWinkProgressOverlay());
    auto lines = take({"make overlay"});
    EXPECT_EQ(lines, Lines{"make overlay 1.5"});
}

// Without the landmarker resource, face frames end before the wink and mouth steps, so their
// averages and state stay at rest.
TEST_F(PipelineTest, WithoutALandmarkerFramesWithAFaceEndBeforeTheWinkStep) {
    missingResources = {"face_landmarker"};
    build();
    frames(face(kClosed, 0, 1.0), 20);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(detector->mouthState.mouthAvg, 0);
    EXPECT_EQ(detector->winkState.current, Wink::none);
}

} // namespace
} // namespace quorvel::testing
