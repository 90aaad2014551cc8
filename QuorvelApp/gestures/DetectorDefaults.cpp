// The real collaborators of FaceLandmarkDetector.
#include "QuorvelApp/gestures/FaceLandmarkDetector.h"

#include "QuorvelApp/dictation/DictationManager.h"
#include "QuorvelApp/gestures/ModeHUD.h"
#include "QuorvelApp/gestures/WinkProgressOverlay.h"
#include "QuorvelApp/platform/Resources.h"
#include "QuorvelApp/platform/SerialQueue.h"

#include "FaceLandmarker/include/face_mesh.h"

#include <cstdio>
#include <mutex>

namespace quorvel {
namespace {

// Forwards both calls to a DictationManager; the shared pointer keeps the manager alive as long as
// the adapter lives.
class DictationManagerControl : public DictationControl {
public:
    explicit DictationManagerControl(std::shared_ptr<DictationManager> manager) : manager_(std::move(manager)) {}
    void startListening() override { manager_->startListening(); }
    void stopListening() override { manager_->stopListening(); }

private:
    std::shared_ptr<DictationManager> manager_;
};

// The service is built in this constructor, so the model loads when makeLandmarkerService runs,
// not on the first frame.
class FaceLandmarkerServiceAdapter : public LandmarkerService {
public:
    explicit FaceLandmarkerServiceAdapter(const std::string& modelPath) : service_(modelPath) {}
    Expected<std::vector<FaceLandmarkData>> detectFromSampleBuffer(const SampleBuffer& sampleBuffer) override {
        return service_.detectFromSampleBuffer(sampleBuffer);
    }

private:
    FaceLandmarkerService service_;
};

// Vision's face landmarks on the face mesh of the landmarker bundle, loaded on first use (on the video
// queue, so that construction does not wait for it). A bundle that cannot be opened leaves every frame
// without results.
class BundleFaceLandmarksRequest : public FaceLandmarksRequest {
public:
    FaceLandmarksResult perform(const SampleBuffer& frame, ImageOrientation orientation) override {
        // The bundle lookup and mesh open run on the first frame only. A failed open is never
        // retried, and later frames reuse error_.
        std::call_once(opened_, [this] {
            const auto path = pathForResource("face_landmarker", "task");
            std::string error = "resource face_landmarker.task not found";
            // With a path, FaceMesh::open is given error to fill in; without one, the not-found
            // text stays.
            if (path)
                if (std::shared_ptr<facelandmarker::FaceMesh> mesh = facelandmarker::FaceMesh::open(*path, &error))
                    request_ = std::make_unique<MeshFaceLandmarksRequest>(std::move(mesh));
            if (!request_) error_ = error;
        });
        // Returned on every frame after a failed open, so processFrame finds no results and ends
        // the frame.
        if (!request_) return FaceLandmarksResult{std::nullopt, VisionError{error_}};
        return request_->perform(frame, orientation);
    }

private:
    std::once_flag opened_;
    std::unique_ptr<MeshFaceLandmarksRequest> request_;
    std::string error_;
};

// The detector passes leftWinkLongHoldDelay as the duration, so the ring's run matches the
// long-hold timing.
class WinkProgressOverlayIndicator : public WinkProgressIndicator {
public:
    explicit WinkProgressOverlayIndicator(double duration) : overlay_(WinkProgressOverlay::create(duration)) {}
    void show() override { overlay_->show(); }
    void hide() override { overlay_->hide(); }

private:
    std::shared_ptr<WinkProgressOverlay> overlay_;
};

} // namespace

// The factory lambdas construct nothing here; the detector calls them later. faceLandmarks is made
// now, but its bundle opens on the first frame. postScroll is left empty, so the detector uses its
// own postScroll.
DetectorEnvironment defaultDetectorEnvironment() {
    DetectorEnvironment environment;
    environment.makeDictationManager = [] {
        return std::make_shared<DictationManagerControl>(DictationManager::create());
    };
    environment.pathForResource = [](std::string_view name, std::string_view type) {
        return pathForResource(name, type);
    };
    environment.audioPlayers = makeSoundEffectPlayerFactory();
    environment.makeLandmarkerService = [](const std::string& modelPath) -> std::unique_ptr<LandmarkerService> {
        return std::make_unique<FaceLandmarkerServiceAdapter>(modelPath);
    };
    environment.faceLandmarks = std::make_shared<BundleFaceLandmarksRequest>();
    environment.eventTaps = makeX11EventTapSystem();
    environment.defaultVideoDevice = [] { return CaptureDevice::defaultDeviceWithMediaType(MediaType::video); };
    // Asynchronous submission; configureCamera uses it to run the blocking startRunning off the
    // main thread.
    environment.globalUserInitiated = [](std::function<void()> work) {
        globalQueue::async(QoS::userInitiated, std::move(work));
    };
    environment.makeWinkProgressOverlay = [](double duration) -> std::shared_ptr<WinkProgressIndicator> {
        return std::make_shared<WinkProgressOverlayIndicator>(duration);
    };
    environment.showModeHUD = [](const std::string& text) { showModeHUD(text); };
    environment.printError = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    return environment;
}

// The program's path; tests call create(Environment) with their own parts.
std::shared_ptr<FaceLandmarkDetector> FaceLandmarkDetector::create() { return create(defaultDetectorEnvironment()); }

} // namespace quorvel
