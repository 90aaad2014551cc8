#pragma once
// What FaceLandmarkDetector reaches outside itself. The program uses defaultDetectorEnvironment(); tests
// replace any part with a stand-in.
#include "QuorvelApp/landmarker/ErrorRecord.h"
#include "QuorvelApp/landmarker/FaceLandmarkerService.h"
#include "QuorvelApp/platform/capture/Capture.h"
#include "QuorvelApp/platform/sound/AudioPlayer.h"
#include "QuorvelApp/platform/tap/EventTap.h"
#include "QuorvelApp/platform/vision/FaceLandmarksRequest.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The dictation manager as the detector drives it.
class DictationControl {
public:
    virtual ~DictationControl() = default;
    // Refuses without a model (and says so itself); otherwise returns once voice activity is reset.
    virtual void startListening() = 0;
    // Returns at once.
    virtual void stopListening() = 0;
};

// The landmarker service as the frame pipeline uses it.
class LandmarkerService {
public:
    virtual ~LandmarkerService() = default;
    virtual Expected<std::vector<FaceLandmarkData>> detectFromSampleBuffer(const SampleBuffer& sampleBuffer) = 0;
};

// The wink progress ring. Main thread only.
class WinkProgressIndicator {
public:
    virtual ~WinkProgressIndicator() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
};

struct DetectorEnvironment {
    std::function<std::shared_ptr<DictationControl>()> makeDictationManager;
    // Bundle resources by name and type.
    std::function<std::optional<std::string>(std::string_view, std::string_view)> pathForResource;
    std::shared_ptr<AudioPlayerFactory> audioPlayers;
    // Loads the landmarker model; throws ErrorRecord when it cannot.
    std::function<std::unique_ptr<LandmarkerService>(const std::string& modelPath)> makeLandmarkerService;
    // The Vision stand-in, asked once per frame.
    std::shared_ptr<FaceLandmarksRequest> faceLandmarks;
    std::shared_ptr<EventTapSystem> eventTaps;
    std::function<std::shared_ptr<CaptureDevice>()> defaultVideoDevice;
    // Submission to the global user-initiated queue.
    std::function<void(std::function<void()>)> globalUserInitiated;
    std::function<std::shared_ptr<WinkProgressIndicator>(double duration)> makeWinkProgressOverlay;
    // Any thread; queues the HUD on the main queue.
    std::function<void(const std::string&)> showModeHUD;
    // What the scroll hand-off runs on the main thread; FaceLandmarkDetector::postScroll when empty.
    std::function<void(double amount)> postScroll;
    // Where a missing landmarker model is reported (one line).
    std::function<void(const std::string&)> printError;
};

// The real pieces: the dictation manager, bundle resources, QSoundEffect players, the face landmarker,
// the face-mesh Vision stand-in, the X11 tap backend, the default camera, the global queue, the Qt
// overlays and standard error.
DetectorEnvironment defaultDetectorEnvironment();

} // namespace quorvel
