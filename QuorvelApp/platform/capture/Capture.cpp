/*
 * Implements the capture classes: picking the default device from an environment variable, opening
 * a device into an input that owns its frame source, and routing frames from that source through a
 * session to the output's delegate queue. The session starts the source only when it begins
 * running with both an input and an output added; the source's frame and loss callbacks hold the
 * output only weakly. The output counts frames still on the queue, so that when late frames are
 * discarded at most one is queued or being handled at a time.
 */
#include "QuorvelApp/platform/capture/Capture.h"

#include "QuorvelApp/platform/capture/FileCapture.h"
#include "QuorvelApp/platform/capture/GstCamera.h"

#include <cstdlib>

namespace quorvel {

std::shared_ptr<CaptureDevice> CaptureDevice::defaultDeviceWithMediaType(MediaType type) {
    if (type != MediaType::video) return nullptr;
    // Set and non-empty, the variable decides alone: "none" gives no device, any other value a
    // file camera on that path. Unset or empty falls through to the GStreamer camera, which is
    // itself null when GStreamer cannot start.
    const char* choice = std::getenv("QUORVEL_CAMERA");
    if (choice && *choice) {
        if (std::string(choice) == "none") return nullptr;
        return std::make_shared<FileCaptureDevice>(choice);
    }
    return defaultGstCameraDevice();
}

CaptureDeviceInput::CaptureDeviceInput(std::shared_ptr<CaptureDevice> device, std::unique_ptr<FrameSource> source)
    : device_(std::move(device)), source_(std::move(source)) {}

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::initWithDevice(const std::shared_ptr<CaptureDevice>& device,
                                                                       std::string* error) {
    std::string message;
    if (!device) {
        if (error) *error = "no device";
        return nullptr;
    }
    auto source = device->open(&message);
    if (!source) {
        // A device that fails without a message still yields a reason, built from its display
        // name.
        if (error) *error = message.empty() ? "cannot open " + device->localizedName() : message;
        return nullptr;
    }
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(device, std::move(source)));
}

void CaptureVideoDataOutput::setVideoSettings(VideoSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

VideoSettings CaptureVideoDataOutput::videoSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void CaptureVideoDataOutput::setSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
                                                     std::shared_ptr<SerialQueue> queue) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
}

std::shared_ptr<SerialQueue> CaptureVideoDataOutput::sampleBufferCallbackQueue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

bool CaptureVideoDataOutput::deliver(const SampleBuffer& sampleBuffer) {
    std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate;
    std::shared_ptr<SerialQueue> queue;
    {
        // Delegate and queue are copied under the lock, so the delegate runs later without the
        // mutex held and a concurrent setSampleBufferDelegate cannot tear the pair.
        std::lock_guard lock(mutex_);
        delegate = delegate_;
        queue = queue_;
    }
    if (!queue || delegate.expired()) {
        ++dropped_;
        return false;
    }
    if (discardsLate_) {
        // Never queue behind a frame still being analysed: the analysis must not fall behind the camera.
        int idle = 0;
        // Succeeds only when nothing is in flight, moving the count from 0 to 1 in one step.
        // Example: frame A is queued (count 1); frame B arrives before A's delegate returns, the
        // exchange fails, and B is dropped and counted.
        if (!inFlight_.compare_exchange_strong(idle, 1)) {
            ++dropped_;
            return false;
        }
    } else {
        // Without discarding, the count only records how many frames are queued.
        inFlight_.fetch_add(1);
    }
    ++delivered_;
    // The closure keeps the output alive through shared_from_this, so the output must be owned by
    // a shared_ptr. The count drops after the delegate returns, and also when the delegate has
    // gone meanwhile.
    queue->async([self = shared_from_this(), delegate, sampleBuffer] {
        if (auto target = delegate.lock()) target->captureOutput(*self, sampleBuffer, self->connection_);
        self->inFlight_.fetch_sub(1);
    });
    return true;
}

void CaptureVideoDataOutput::deliverLoss() {
    std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate;
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_;
        queue = queue_;
    }
    if (!queue) return;
    // A loss is not gated by the in-flight count; on the serial queue it runs after every frame
    // queued before it.
    queue->async([self = shared_from_this(), delegate] {
        if (auto target = delegate.lock()) target->captureOutputLostCamera(*self);
    });
}

CaptureSession::~CaptureSession() { stopRunning(); }

bool CaptureSession::canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const {
    std::lock_guard lock(mutex_);
    return input && inputs_.empty();
}

void CaptureSession::addInput(std::shared_ptr<CaptureDeviceInput> input) {
    if (!canAddInput(input)) return;
    std::lock_guard lock(mutex_);
    inputs_.push_back(std::move(input));
}

bool CaptureSession::canAddOutput(const std::shared_ptr<CaptureVideoDataOutput>& output) const {
    std::lock_guard lock(mutex_);
    return output && outputs_.empty();
}

void CaptureSession::addOutput(std::shared_ptr<CaptureVideoDataOutput> output) {
    if (!canAddOutput(output)) return;
    std::lock_guard lock(mutex_);
    outputs_.push_back(std::move(output));
}

void CaptureSession::startRunning() {
    std::lock_guard lock(mutex_);
    // Counts every call, including those made while already running.
    ++startCount_;
    if (running_) return;
    running_ = true;
    // Marked running even with nothing to start; an input or output added afterwards delivers only
    // after stopRunning and a new startRunning.
    if (sourceStarted_ || inputs_.empty() || outputs_.empty()) return;
    // The output stays owned by the session; a frame racing the session's end finds it gone and is dropped.
    std::weak_ptr<CaptureVideoDataOutput> output = outputs_.front();
    // start blocks until frames flow, with the session's mutex held; sourceStarted_ records
    // whether it succeeded, so stopRunning stops only a started source.
    sourceStarted_ = inputs_.front()->source().start(
        [output](const SampleBuffer& sample) {
            auto target = output.lock();
            return target && target->deliver(sample);
        },
        [output] {
            if (auto target = output.lock()) target->deliverLoss();
        });
}

void CaptureSession::stopRunning() {
    std::lock_guard lock(mutex_);
    running_ = false;
    // After stop returns, the sink is not called again, so no frame reaches the output once
    // stopRunning is done.
    if (sourceStarted_) inputs_.front()->source().stop();
    sourceStarted_ = false;
}

} // namespace quorvel
