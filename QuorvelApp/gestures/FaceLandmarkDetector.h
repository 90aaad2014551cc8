#pragma once
// The centre of face gesture control. It owns the camera session, the landmarker service, the dictation
// manager, the five cue players, the drag tap's handles and the wink progress overlay; it analyses every
// camera frame on its serial video queue and turns winks and mouth openings into mode changes, clicks,
// drags and scrolling.
//
// Threads: made on the main thread; processFrame and the gesture state belong to the video queue; the mode,
// the overlay and the pause cues belong to the main thread. `mode` and `mouthHoldActive` cross between the
// two as single atomic values. No locks.
#include "QuorvelApp/gestures/DetectorEnvironment.h"
#include "QuorvelApp/gestures/Mode.h"
#include "QuorvelApp/gestures/MouthState.h"
#include "QuorvelApp/gestures/WinkState.h"
#include "QuorvelApp/platform/Geometry.h"
#include "QuorvelApp/platform/Observable.h"
#include "QuorvelApp/platform/capture/Capture.h"
#include "QuorvelApp/platform/tap/EventTap.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class FaceLandmarkDetector : public CaptureVideoDataOutputSampleBufferDelegate,
                             public std::enable_shared_from_this<FaceLandmarkDetector> {
    struct Token {};

public:
    using Environment = DetectorEnvironment;

    // Loads both models and wires the camera; returns once that is done. Main thread.
    static std::shared_ptr<FaceLandmarkDetector> create();
    static std::shared_ptr<FaceLandmarkDetector> create(Environment environment);
    FaceLandmarkDetector(Token, Environment environment);
    ~FaceLandmarkDetector() override;
    FaceLandmarkDetector(const FaceLandmarkDetector&) = delete;
    FaceLandmarkDetector& operator=(const FaceLandmarkDetector&) = delete;

    // Observers hear of each change of the mode before it is stored. Main thread.
    ObjectWillChange objectWillChange;
    Mode mode() const { return mode_.load(); }

    // Capture delegate: one call per delivered frame, on the video queue.
    void captureOutput(CaptureOutput& output, const SampleBuffer& sampleBuffer, CaptureConnection& connection) override;
    // The camera is gone (unplugged, failed, or a file camera at its end): a held press is released, with
    // no cue, so that the pointer does not drag for ever. Video queue.
    void captureOutputLostCamera(CaptureOutput& output) override;
    // The whole analysis of one frame. Video queue only.
    void processFrame(const SampleBuffer& sampleBuffer);

    // Long left wink: enters the pause or returns to the mode before it. Main thread.
    void togglePause();
    // Short left wink: click <-> dictate; nothing while paused. Main thread.
    void toggleMode();
    // One pixel-unit scroll event, positive upward; amounts that are not finite or do not fit a signed
    // 32-bit integer post nothing. Main thread.
    static void postScroll(double amount);

    // Created on first use with the long-wink time as its duration. Main thread only.
    WinkProgressIndicator& winkProgressOverlay();
    bool hasWinkProgressOverlay() const { return winkProgressOverlay_ != nullptr; }

    void setupDragEventTap();
    static Event* dragEventTapCallback(EventTapProxy proxy, EventType type, Event* event, void* userInfo);

    std::unique_ptr<AudioPlayer> makePlayer(const std::string& name, float volume);
    static void playCue(const std::unique_ptr<AudioPlayer>& cue);

    // The deferred start of capture, queued once by construction.
    void startSession();

    // State shared by the gesture steps (threads as noted above).
    std::optional<Point> scrollStart;  // pointer (bottom-left screen coordinates) when the right wink began
    WinkState winkState;
    MouthState mouthState;
    std::shared_ptr<DictationControl> dictation;
    bool wasDictating = false;
    std::optional<double> mouthOpenedAt;  // wall-clock seconds
    std::atomic<bool> mouthHoldActive{false};
    const double mouthHoldDelay = 0.5;
    std::optional<double> leftWinkStartedAt;  // wall-clock seconds
    bool leftWinkLongHoldFired = false;
    Mode lastActiveMode = Mode::click;
    const double leftWinkLongHoldDelay = 1.5;
    std::shared_ptr<MachPort> dragEventTap;
    std::shared_ptr<RunLoopSource> dragRunLoopSource;
    std::unique_ptr<LandmarkerService> mp;
    std::shared_ptr<CaptureSession> captureSession;
    std::unique_ptr<AudioPlayer> player;          // "click"
    std::unique_ptr<AudioPlayer> beepUpPlayer;    // "beep_up"
    std::unique_ptr<AudioPlayer> beepDownPlayer;  // "beep_down"
    std::unique_ptr<AudioPlayer> pingBingPlayer;  // "pingbing"
    std::unique_ptr<AudioPlayer> softBuzzPlayer;  // "softbuzz"

    static constexpr double scrollDeadZone = 10;
    static constexpr double scrollDivisor = 5;

private:
    void setMode(Mode mode);
    void configureCamera();
    void stepLeftWink(Wink previous, double now);
    void stepMode(Mouth previous, double now);
    void releaseHold();
    void stepRightWink(Wink previous);

    Environment environment_;
    std::atomic<Mode> mode_{Mode::click};
    std::shared_ptr<WinkProgressIndicator> winkProgressOverlay_;
};

} // namespace quorvel
