/*
 * Lets a test stand in for a camera. MemoryCaptureDevice::open hands out a MemoryFrameSource that
 * shares ownership of the device. That source's start stores the session's sink and lost callbacks
 * in the device under the device's mutex, and its stop clears them. push and loseCamera then call
 * whichever callbacks are stored, on the caller's thread. The open and start counters let a test
 * see how often the camera was reopened.
 */
#include "QuorvelApp/platform/capture/MemoryCapture.h"

namespace quorvel {

class MemoryFrameSource : public FrameSource {
public:
    explicit MemoryFrameSource(std::shared_ptr<MemoryCaptureDevice> device) : device_(std::move(device)) {}
    // Destroying a source that was never stopped still clears the callbacks, so a later push
    // returns false.
    ~MemoryFrameSource() override { stop(); }
    bool start(Sink sink, Lost lost) override {
        std::lock_guard lock(device_->mutex_);
        device_->sink_ = std::move(sink);
        device_->lost_ = std::move(lost);
        ++device_->startCount_;
        return true;
    }
    void stop() override {
        std::lock_guard lock(device_->mutex_);
        device_->sink_ = nullptr;
        device_->lost_ = nullptr;
    }

private:
    std::shared_ptr<MemoryCaptureDevice> device_;
};

// The open count rises before openError is checked, so failed opens are counted too.
std::unique_ptr<FrameSource> MemoryCaptureDevice::open(std::string* error) {
    std::lock_guard lock(mutex_);
    ++openCount_;
    if (!openError.empty()) {
        if (error) *error = openError;
        return nullptr;
    }
    return std::make_unique<MemoryFrameSource>(shared_from_this());
}

bool MemoryCaptureDevice::push(const SampleBuffer& frame) {
    std::lock_guard lock(mutex_);
    if (!sink_) return false;
    // The sink runs while the device mutex is held, so it must not call back into this device or
    // its source.
    sink_(frame);
    return true;
}

bool MemoryCaptureDevice::loseCamera() {
    std::lock_guard lock(mutex_);
    if (!lost_) return false;
    lost_();
    return true;
}

bool MemoryCaptureDevice::running() const {
    std::lock_guard lock(mutex_);
    return bool(sink_);
}

} // namespace quorvel
