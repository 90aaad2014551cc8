#pragma once
// A detector wired to stand-ins: a manual main queue and wall clock, scripted Vision and landmarker
// results, and one log in which the cues, the ring, the HUD, dictation, posted events and scroll
// hand-offs appear in the order they happen.
#include "QuorvelApp/gestures/FaceLandmarkDetector.h"
#include "QuorvelApp/platform/Clock.h"
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/RecordingEventSystem.h"
#include "QuorvelApp/platform/Screen.h"
#include "QuorvelApp/platform/capture/MemoryCapture.h"
#include "QuorvelApp/platform/sound/RecordingAudioPlayer.h"

#include "support/Journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>

namespace quorvel::testing {

using Log = Journal;

inline std::string formatAmount(double amount) {
    // Default ostream formatting prints 0.5 as "0.5", 1.0 as "1" and 1.5 as "1.5", which is the
    // form the expected log lines use.
    std::ostringstream out;
    out << amount;
    return out.str();
}

class LoggingDictation : public DictationControl {
public:
    explicit LoggingDictation(Log& log) : log_(log) {}
    void startListening() override { log_.add("startListening"); }
    void stopListening() override { log_.add("stopListening"); }

private:
    Log& log_;
};

class ScriptedLandmarker : public LandmarkerService {
public:
    std::deque<Expected<std::vector<FaceLandmarkData>>> script;
    int calls = 0;
    // Hands back queued results in order, one per call. Once the queue is empty it returns an
    // empty face list rather than an error, and calls counts every request either way.
    Expected<std::vector<FaceLandmarkData>> detectFromSampleBuffer(const SampleBuffer&) override {
        ++calls;
        if (script.empty()) return std::vector<FaceLandmarkData>{};
        auto next = std::move(script.front());
        script.pop_front();
        return next;
    }
};

class LoggingRing : public WinkProgressIndicator {
public:
    explicit LoggingRing(Log& log) : log_(log) {}
    void show() override { log_.add("ring show"); }
    void hide() override { log_.add("ring hide"); }

private:
    Log& log_;
};

class LoggingEventSystem : public RecordingEventSystem {
public:
    explicit LoggingEventSystem(Log& log) : log_(log) {}
    // Logs presses, releases and scrolls as short lines, with the first wheel amount for scrolls.
    // It then forwards to the recording base, so posted() still returns the events.
    void post(EventTapLocation tap, const Event& event) override {
        switch (event.type) {
        case EventType::leftMouseDown: log_.add("post down"); break;
        case EventType::leftMouseUp: log_.add("post up"); break;
        case EventType::scrollWheel: log_.add("post scroll " + std::to_string(event.wheel1)); break;
        default: log_.add("post other"); break;
        }
        RecordingEventSystem::post(tap, event);
    }

private:
    Log& log_;
};

// Outer lips whose height over width is `ratio`.
inline FaceObservation faceWithMouth(double ratio) {
    // Points 0 and 6 are the corners, 0.6 apart. Points 3 and 9 sit 0.3·ratio above and below the
    // centre, so height 0.6·ratio over width 0.6 gives ratio. For example, ratio 0.5 puts them at
    // 0.65 and 0.35. The other eight points stay at the centre.
    std::vector<Point> lips(12, Point{0.5, 0.5});
    lips[0] = {0.2, 0.5};
    lips[6] = {0.8, 0.5};
    lips[3] = {0.5, 0.5 + 0.3 * ratio};
    lips[9] = {0.5, 0.5 - 0.3 * ratio};
    return observationWithOuterLips(lips);
}

inline FaceLandmarkData faceWithBlinks(float left, float right) {
    FaceLandmarkData face;
    // Only the two blink scores vary and jawOpen is always 0; mouth openness is scripted through
    // FrameScript::mouth and the Vision lips instead.
    face.blendshapes = {{"eyeBlinkLeft", left}, {"eyeBlinkRight", right}, {"jawOpen", 0.0f}};
    return face;
}

// One camera frame as the two services see it.
struct FrameScript {
    // face gives one observation with lips and noResults an error with no results. emptyList gives
    // a list with no faces, noLandmarks a face with no landmarks, and failedWithFace both a face
    // and an error.
    enum class Vision { face, noResults, emptyList, noLandmarks, failedWithFace };
    Vision vision = Vision::face;
    double mouth = 0;
    // None: the landmarker finds no face. Ignored when `landmarkerError`.
    std::optional<std::pair<float, float>> blinks = std::pair{0.0f, 0.0f};
    bool landmarkerError = false;
};

// nobody gives Vision an empty list, so frame() scripts no landmarker result for it. noBlinkFace
// has Vision see a face while the landmarker finds none.
inline FrameScript face(float left, float right, double mouth = 0) { return {FrameScript::Vision::face, mouth, std::pair{left, right}}; }
inline FrameScript open(double mouth = 0) { return face(0, 0, mouth); }
inline FrameScript nobody() { return {FrameScript::Vision::emptyList}; }
inline FrameScript noBlinkFace(double mouth = 0) { return {FrameScript::Vision::face, mouth, std::nullopt}; }

// Blink scores of a winking eye held closed; from rest, a wink on this score starts within 10 frames
// and one frame of open eyes ends it.
constexpr float kClosed = 0.5f;

class DetectorHarness : public ::testing::Test {
protected:
    // A power of two, so that frame times add up exactly.
    static constexpr double kFrame = 1.0 / 32;

    // The global back ends are installed before any detector exists. The wall clock reads the
    // fixture's now, so only frame() and tests move time.
    void SetUp() override {
        setMainQueueBackend(mainQueue_);
        events_ = std::make_shared<LoggingEventSystem>(log);
        events_->setPointer({400, 300});
        setEventSystem(events_);
        screen_ = std::make_shared<FixedScreenInfo>();
        screen_->frame = Rect{{0, 0}, {1280, 800}};
        screen_->visibleFrame = screen_->frame;
        screen_->mouse = {400, 500};
        setScreenInfo(screen_);
        setWallClockForTesting([this] { return now; });
        sounds->onPlay = [this](const std::string& cue) { log.add("cue " + cue); };
        environment = makeEnvironment();
    }

    // The detector is reset first. The drain then runs any leftover main-queue work while the
    // clock, screen and event system are still installed.
    void TearDown() override {
        detector.reset();
        mainQueue_->drain();
        setWallClockForTesting({});
        setScreenInfo(nullptr);
        setEventSystem(nullptr);
    }

    DetectorEnvironment makeEnvironment() {
        DetectorEnvironment env;
        env.makeDictationManager = [this] {
            log.add("make dictation");
            return std::make_shared<LoggingDictation>(log);
        };
        // The paths are never opened. A name in missingResources resolves to nothing, as an absent
        // resource would.
        env.pathForResource = [this](std::string_view name, std::string_view type) -> std::optional<std::string> {
            if (missingResources.count(std::string(name))) return std::nullopt;
            return "/resources/" + std::string(name) + "." + std::string(type);
        };
        env.audioPlayers = sounds;
        // Logs the path, then throws landmarkerLoadError if one is set. Otherwise it keeps a raw
        // pointer to the service it hands over, so frame() can script it.
        env.makeLandmarkerService = [this](const std::string& path) -> std::unique_ptr<LandmarkerService> {
            log.add("make landmarker " + path);
            if (landmarkerLoadError) throw *landmarkerLoadError;
            auto service = std::make_unique<ScriptedLandmarker>();
            landmarker = service.get();
            return service;
        };
        env.faceLandmarks = vision;
        env.eventTaps = taps;
        env.defaultVideoDevice = [this]() -> std::shared_ptr<CaptureDevice> {
            log.add("default device");
            return camera;
        };
        // The work is only stored, so nothing sent to the global queue runs until a test calls a
        // globalWork entry itself.
        env.globalUserInitiated = [this](std::function<void()> work) {
            log.add("global queue");
            globalWork.push_back(std::move(work));
        };
        env.makeWinkProgressOverlay = [this](double duration) -> std::shared_ptr<WinkProgressIndicator> {
            log.add("make overlay " + formatAmount(duration));
            return std::make_shared<LoggingRing>(log);
        };
        env.showModeHUD = [this](const std::string& text) { log.add("HUD " + text); };
        // Logs the amount, then still posts through the detector's own postScroll, so a "post
        // scroll" line follows.
        env.postScroll = [this](double amount) {
            log.add("scroll " + formatAmount(amount));
            FaceLandmarkDetector::postScroll(amount);
        };
        env.printError = [this](const std::string& line) { log.add("stderr " + line); };
        return env;
    }

    // Builds the detector and forgets what construction logged.
    void build() {
        // landmarker is cleared because it points into the old detector's service, which would
        // dangle once that detector is destroyed.
        detector.reset();
        landmarker = nullptr;
        detector = FaceLandmarkDetector::create(environment);
        FaceLandmarkDetector* observed = detector.get();
        // The handler reads the mode through a raw pointer when notified and logs it.
        modeObserver_ = detector->objectWillChange.subscribe(
            [this, observed] { log.add(std::string("mode will change from ") + displayName(observed->mode())); });
        // Drops everything construction logged and every player call it recorded, so tests see
        // only what their own frames cause.
        log.clear();
        sounds->clear();
    }

    // Runs one frame at the current time, then lets a frame period pass and the main thread catch up.
    void frame(const FrameScript& script, double seconds = kFrame) {
        using V = FrameScript::Vision;
        FaceLandmarksResult result;
        switch (script.vision) {
        case V::face: result.results = std::vector{faceWithMouth(script.mouth)}; break;
        case V::noResults: result.error = VisionError{"failed"}; break;
        case V::emptyList: result.results = std::vector<FaceObservation>{}; break;
        case V::noLandmarks: result.results = std::vector{FaceObservation{}}; break;
        case V::failedWithFace:
            result.results = std::vector{faceWithMouth(script.mouth)};
            result.error = VisionError{"failed"};
            break;
        }
        vision->script.push_back(result);
        // Only these two cases queue a landmarker entry. An entry queued for a frame that never
        // reaches the landmarker would be used by a later frame, shifting every later result by
        // one.
        const bool reachesLandmarker = script.vision == V::face || script.vision == V::failedWithFace;
        // landmarker is null when no service was made, as when the model is missing or failed to
        // load; then nothing is scripted.
        if (landmarker && reachesLandmarker) {
            if (script.landmarkerError)
                landmarker->script.push_back(ErrorRecord("FaceLandmarkerBridge", 13, "boom"));
            else if (script.blinks)
                landmarker->script.push_back(std::vector{faceWithBlinks(script.blinks->first, script.blinks->second)});
            else
                landmarker->script.push_back(std::vector<FaceLandmarkData>{});
        }
        detector->processFrame(SampleBuffer(pixels_));
        // The frame ran at the old time. With kFrame = 1/32, 32 frames add exactly one second.
        now += seconds;
        // With drainAfterFrames false, main-queue work builds up for a test to count with
        // pendingOnMain or run with drain.
        if (drainAfterFrames) mainQueue_->drain();
    }

    void frames(const FrameScript& script, int count) {
        for (int i = 0; i < count; ++i) frame(script);
    }

    // Feeds `script` until the wink machine shows `wink` (at most 30 frames); the frame that shows it is
    // the last one run.
    void until(Wink wink, const FrameScript& script) {
        // No frame runs if the state already matches. After 30 frames without a match, the
        // assertion fails.
        for (int i = 0; i < 30 && detector->winkState.current != wink; ++i) frame(script);
        ASSERT_EQ(detector->winkState.current, wink);
    }
    void until(Mouth mouth, const FrameScript& script) {
        for (int i = 0; i < 30 && detector->mouthState.current != mouth; ++i) frame(script);
        ASSERT_EQ(detector->mouthState.current, mouth);
    }

    void drain() { mainQueue_->drain(); }
    size_t pendingOnMain() const { return mainQueue_->pending(); }
    void movePointer(Point bottomLeft) { screen_->mouse = bottomLeft; }
    Point pointer() const { return screen_->mouse; }
    std::vector<Event> posted() const { return events_->events(); }

    // Takes the log, keeping only entries that start with one of the prefixes (all when none given).
    std::vector<std::string> take(std::initializer_list<const char*> prefixes = {}) {
        std::vector<std::string> kept;
        // log.take() empties the log whether or not an entry is kept, so filtered-out entries are
        // gone. rfind(prefix, 0) == 0 means the entry starts with the prefix.
        for (auto& entry : log.take()) {
            bool keep = prefixes.size() == 0;
            for (const char* prefix : prefixes) keep = keep || entry.rfind(prefix, 0) == 0;
            if (keep) kept.push_back(entry);
        }
        return kept;
    }

    Log log;
    // The wall-clock reading at the start; frame() adds the frame period after each frame.
    double now = 1'700'000'000.0;
    bool drainAfterFrames = true;
    std::set<std::string> missingResources;
    std::optional<ErrorRecord> landmarkerLoadError;
    std::shared_ptr<RecordingAudioPlayerFactory> sounds = std::make_shared<RecordingAudioPlayerFactory>();
    std::shared_ptr<ScriptedFaceLandmarksRequest> vision = std::make_shared<ScriptedFaceLandmarksRequest>();
    std::shared_ptr<ScriptedEventTapSystem> taps = std::make_shared<ScriptedEventTapSystem>();
    std::shared_ptr<MemoryCaptureDevice> camera;  // none: no camera
    std::vector<std::function<void()>> globalWork;
    // Null until the factory makes a service, and reset by build() before each new detector.
    ScriptedLandmarker* landmarker = nullptr;  // owned by the detector
    DetectorEnvironment environment;
    std::shared_ptr<FaceLandmarkDetector> detector;

private:
    std::shared_ptr<ManualMainQueue> mainQueue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<LoggingEventSystem> events_;
    std::shared_ptr<FixedScreenInfo> screen_;
    std::shared_ptr<PixelBuffer> pixels_ = std::make_shared<BgraPixelBuffer>(4, 4);
    // Token of the subscription made in build(); 0 until build() runs.
    ObjectWillChange::Token modeObserver_ = 0;
};

} // namespace quorvel::testing
