#include "QuorvelApp/gestures/FaceLandmarkDetector.h"

#include "QuorvelApp/input/Input.h"
#include "QuorvelApp/platform/Clock.h"
#include "QuorvelApp/platform/MainQueue.h"
#include "QuorvelApp/platform/Screen.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvel {
namespace {

// Stands in for an overlay the environment could not make, so the ring hand-offs stay harmless.
class NoWinkProgressIndicator : public WinkProgressIndicator {
public:
    void show() override {}
    void hide() override {}
};

constexpr const char* kVideoQueueLabel = "quorvel.gestures.video";

} // namespace

std::shared_ptr<FaceLandmarkDetector> FaceLandmarkDetector::create(Environment environment) {
    auto detector = std::make_shared<FaceLandmarkDetector>(Token{}, std::move(environment));
    // Every field is set: only from here on do the event tap and the camera get the detector.
    detector->setupDragEventTap();
    detector->configureCamera();
    return detector;
}

FaceLandmarkDetector::FaceLandmarkDetector(Token, Environment environment) : environment_(std::move(environment)) {
    // The mode is click and both machines are idle from their member initialisers. The dictation manager
    // comes first: its construction loads the Whisper model and starts the microphone.
    if (environment_.makeDictationManager) dictation = environment_.makeDictationManager();

    player = makePlayer("click", 0.5f);
    beepUpPlayer = makePlayer("beep_up", 0.15f);
    beepDownPlayer = makePlayer("beep_down", 0.15f);
    pingBingPlayer = makePlayer("pingbing", 0.25f);
    softBuzzPlayer = makePlayer("softbuzz", 1.0f);

    captureSession = std::make_shared<CaptureSession>();

    // Without the landmarker, gesture control cannot work; everything else still does, so construction
    // goes on with `mp` absent and says why once.
    const auto modelPath = environment_.pathForResource ? environment_.pathForResource("face_landmarker", "task")
                                                        : std::nullopt;
    std::string problem;
    if (!modelPath) {
        problem = "resource face_landmarker.task not found";
    } else if (environment_.makeLandmarkerService) {
        try {
            mp = environment_.makeLandmarkerService(*modelPath);
        } catch (const std::exception& error) {
            problem = error.what();
        }
        // One line, whatever the message holds.
        for (char& c : problem)
            if (c == '\n' || c == '\r') c = ' ';
        while (!problem.empty() && problem.back() == ' ') problem.pop_back();
        if (!mp && problem.empty()) problem = "unknown error";
    }
    if (!mp && !problem.empty() && environment_.printError)
        environment_.printError("[Gestures] face landmarker unavailable (" + problem + "); face gestures are off");
}

FaceLandmarkDetector::~FaceLandmarkDetector() = default;

void FaceLandmarkDetector::configureCamera() {
    auto device = environment_.defaultVideoDevice ? environment_.defaultVideoDevice() : nullptr;
    if (!device) return;
    std::string error;
    auto input = CaptureDeviceInput::initWithDevice(device, &error);
    if (!input) return;  // not reported: gesture control simply stays idle
    if (captureSession->canAddInput(input)) captureSession->addInput(input);

    auto output = std::make_shared<CaptureVideoDataOutput>();
    output->setAlwaysDiscardsLateVideoFrames(true);
    output->setVideoSettings(VideoSettings{kPixelFormatType_32BGRA});
    auto videoQueue = std::make_shared<SerialQueue>(kVideoQueueLabel);
    output->setSampleBufferDelegate(weak_from_this(), videoQueue);
    if (captureSession->canAddOutput(output)) captureSession->addOutput(output);

    // startRunning blocks, so never on the main thread. Queued even when a piece was refused above.
    std::weak_ptr<FaceLandmarkDetector> weak = weak_from_this();
    auto start = [weak] {
        if (auto self = weak.lock()) self->startSession();
    };
    if (environment_.globalUserInitiated)
        environment_.globalUserInitiated(std::move(start));
    else
        globalQueue::async(QoS::userInitiated, std::move(start));
}

void FaceLandmarkDetector::startSession() { captureSession->startRunning(); }

void FaceLandmarkDetector::captureOutput(CaptureOutput&, const SampleBuffer& sampleBuffer, CaptureConnection&) {
    processFrame(sampleBuffer);
}

void FaceLandmarkDetector::captureOutputLostCamera(CaptureOutput&) {
    // Without frames no mouth can close, and a person who cannot use their hands could not let go of the
    // button any other way. Released as in dictate mode; the machines keep their state.
    releaseHold();
}

std::unique_ptr<AudioPlayer> FaceLandmarkDetector::makePlayer(const std::string& name, float volume) {
    if (!environment_.pathForResource || !environment_.audioPlayers) return nullptr;
    const auto path = environment_.pathForResource(name, "wav");
    if (!path) return nullptr;
    std::string error;
    auto made = environment_.audioPlayers->playerWithContentsOfFile(*path, &error);
    if (!made) return nullptr;  // that cue stays silent
    made->setVolume(volume);
    made->prepareToPlay();
    return made;
}

void FaceLandmarkDetector::playCue(const std::unique_ptr<AudioPlayer>& cue) {
    if (!cue) return;
    cue->setCurrentTime(0);
    cue->play();
}

WinkProgressIndicator& FaceLandmarkDetector::winkProgressOverlay() {
    if (!winkProgressOverlay_) {
        if (environment_.makeWinkProgressOverlay)
            winkProgressOverlay_ = environment_.makeWinkProgressOverlay(leftWinkLongHoldDelay);
        if (!winkProgressOverlay_) winkProgressOverlay_ = std::make_shared<NoWinkProgressIndicator>();
    }
    return *winkProgressOverlay_;
}

void FaceLandmarkDetector::setMode(Mode mode) {
    objectWillChange.send();
    mode_.store(mode);
}

// ---- Per-frame pipeline (video queue) ----

void FaceLandmarkDetector::processFrame(const SampleBuffer& sampleBuffer) {
    // Vision: failures are dropped and the results read as usual.
    if (!environment_.faceLandmarks) return;
    const FaceLandmarksResult vision =
        environment_.faceLandmarks->perform(sampleBuffer, ImageOrientation::leftMirrored);
    if (!vision.results || vision.results->empty()) return;
    const FaceObservation& face = vision.results->front();
    if (!face.landmarks) return;

    // The landmarker: a missing service or an error ends the frame like a frame without a face.
    if (!mp) return;
    auto faces = mp->detectFromSampleBuffer(sampleBuffer);
    if (!faces) return;

    // Vision's face and the landmarker's are taken to be the same face.
    const Wink previousWink = winkState.current;
    if (!faces->empty()) winkState.update(faces->front().blendshapes);

    const Mouth previousMouth = mouthState.current;
    mouthState.update(*face.landmarks);

    stepLeftWink(previousWink, wallClockNow());
    stepMode(previousMouth, wallClockNow());
    stepRightWink(previousWink);
}

void FaceLandmarkDetector::stepLeftWink(Wink previous, double now) {
    const Wink current = winkState.current;
    auto self = shared_from_this();
    if (previous != Wink::left && current == Wink::left) {
        leftWinkStartedAt = now;
        leftWinkLongHoldFired = false;
        playCue(pingBingPlayer);
        mainQueue::async([self] { self->winkProgressOverlay().show(); });
    } else if (previous == Wink::left && current == Wink::left) {
        if (!leftWinkLongHoldFired && leftWinkStartedAt && now - *leftWinkStartedAt >= leftWinkLongHoldDelay) {
            leftWinkLongHoldFired = true;
            mainQueue::async([self] { self->togglePause(); });
        }
    } else if (previous == Wink::left && current != Wink::left) {
        mainQueue::async([self] { self->winkProgressOverlay().hide(); });
        if (!leftWinkLongHoldFired) mainQueue::async([self] { self->toggleMode(); });
        leftWinkStartedAt.reset();
        leftWinkLongHoldFired = false;
    }
}

void FaceLandmarkDetector::stepMode(Mouth previous, double now) {
    // One read: a toggle the main thread applies meanwhile counts from the next frame.
    const Mode current = mode_.load();
    switch (current) {
    case Mode::click: {
        if (wasDictating) {
            if (dictation) dictation->stopListening();
            wasDictating = false;
        }
        const Mouth mouth = mouthState.current;
        if (previous == Mouth::closed && mouth == Mouth::opened) {
            performClick();
            playCue(player);
            mouthOpenedAt = now;
            mouthHoldActive.store(false);
        } else if (previous == Mouth::opened && mouth == Mouth::opened) {
            if (!mouthHoldActive.load() && mouthOpenedAt && now - *mouthOpenedAt >= mouthHoldDelay) {
                performMouseDown();
                playCue(player);
                // Set after the press is queued: the drag tap may rewrite a movement just before it posts.
                mouthHoldActive.store(true);
            }
        } else if (previous == Mouth::opened && mouth == Mouth::closed) {
            if (mouthHoldActive.load()) {
                performMouseUp();
                playCue(player);
                mouthHoldActive.store(false);
            }
            mouthOpenedAt.reset();
        }
        break;
    }
    case Mode::dictate:
        if (!wasDictating) {
            if (dictation) dictation->startListening();
            // Also after a refusal: no retry until the mode has left dictate and come back.
            wasDictating = true;
        }
        releaseHold();
        break;
    case Mode::pause:
        if (wasDictating) {
            if (dictation) dictation->stopListening();
            wasDictating = false;
        }
        releaseHold();
        break;
    }
}

void FaceLandmarkDetector::releaseHold() {
    if (mouthHoldActive.load()) {
        performMouseUp();
        mouthHoldActive.store(false);
    }
    mouthOpenedAt.reset();
}

void FaceLandmarkDetector::stepRightWink(Wink previous) {
    const Wink current = winkState.current;
    if (previous == Wink::none && current == Wink::right) {
        scrollStart = screenInfo().mouseLocation();
        // Each wink scrolls afresh: nothing left over from the last one (after the scrolls already queued).
        mainQueue::async([] { eventSystem().beginScrollSequence(); });
        if (environment_.showModeHUD) environment_.showModeHUD("Scroll On");
        playCue(softBuzzPlayer);
    } else if (previous == Wink::right && current == Wink::right) {
        if (!scrollStart) return;
        const double dy = screenInfo().mouseLocation().y - scrollStart->y;
        double d;
        if (dy > 0) {
            d = dy - scrollDeadZone;
            if (!(d > 0)) d = 0;
        } else {
            d = dy + scrollDeadZone;
            if (d > 0) d = 0;
        }
        const double amount = d / scrollDivisor;
        // Holds only the amount.
        if (environment_.postScroll)
            mainQueue::async([post = environment_.postScroll, amount] { post(amount); });
        else
            mainQueue::async([amount] { FaceLandmarkDetector::postScroll(amount); });
    } else if (previous == Wink::right && current == Wink::none) {
        if (environment_.showModeHUD) environment_.showModeHUD("Scroll Off");
        playCue(softBuzzPlayer);
    }
}

// ---- Mode and scroll actions (main thread) ----

void FaceLandmarkDetector::togglePause() {
    winkProgressOverlay().hide();
    const std::unique_ptr<AudioPlayer>* cue;
    if (mode() == Mode::pause) {
        setMode(lastActiveMode);
        cue = &beepUpPlayer;
    } else {
        lastActiveMode = mode();
        setMode(Mode::pause);
        cue = &beepDownPlayer;
    }
    playCue(*cue);
    if (environment_.showModeHUD) environment_.showModeHUD(displayName(mode()));
}

void FaceLandmarkDetector::toggleMode() {
    if (mode() == Mode::pause) return;
    setMode(mode() == Mode::click ? Mode::dictate : Mode::click);
    lastActiveMode = mode();
    if (environment_.showModeHUD) environment_.showModeHUD(displayName(mode()));
}

void FaceLandmarkDetector::postScroll(double amount) {
    if (!std::isfinite(amount)) return;
    const double truncated = std::trunc(amount);
    if (truncated < double(std::numeric_limits<std::int32_t>::min()) ||
        truncated > double(std::numeric_limits<std::int32_t>::max()))
        return;
    auto& events = eventSystem();
    auto event = events.createScrollWheelEvent2(ScrollEventUnit::pixel, 2, static_cast<std::int32_t>(truncated), 0, 0);
    if (!event) return;
    events.post(EventTapLocation::hid, *event);
}

// ---- Drag event tap (main thread) ----

void FaceLandmarkDetector::setupDragEventTap() {
    if (!environment_.eventTaps) return;
    EventTapSystem& taps = *environment_.eventTaps;
    auto port = taps.tapCreate(EventTapLocation::session, EventTapPlacement::headInsert, EventTapOptions::defaultTap,
                               eventMaskBit(EventType::mouseMoved), &FaceLandmarkDetector::dragEventTapCallback, this);
    if (!port) return;  // no permission, or a system that cannot tap: movement stays plain movement
    auto source = taps.createRunLoopSource(port, 0);
    // A tap without a source would never be served; leave it off and keep no handles.
    if (!source) return;
    taps.addSourceToMainRunLoop(source, RunLoopMode::commonModes);
    taps.tapEnable(port, true);
    dragEventTap = std::move(port);
    dragRunLoopSource = std::move(source);
}

Event* FaceLandmarkDetector::dragEventTapCallback(EventTapProxy, EventType type, Event* event, void* userInfo) {
    if (!userInfo || !event) return event;
    auto* detector = static_cast<FaceLandmarkDetector*>(userInfo);
    if (detector->mouthHoldActive.load() && type == EventType::mouseMoved) {
        eventSetType(*event, EventType::leftMouseDragged);
        eventSetIntegerValueField(*event, EventField::mouseEventButtonNumber, 0);
    }
    return event;
}

} // namespace quorvel
