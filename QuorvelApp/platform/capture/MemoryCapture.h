#pragma once
// Test double of a camera: the test hands it frames, which reach the session's output as from a camera.
#include "QuorvelApp/platform/capture/Capture.h"

namespace quorvel {

class MemoryCaptureDevice : public CaptureDevice, public std::enable_shared_from_this<MemoryCaptureDevice> {
public:
    // Non-empty: opening fails with this message.
    std::string openError;

    std::string localizedName() const override { return "Memory camera"; }
    std::unique_ptr<FrameSource> open(std::string* error) override;

    // Hands one frame to the running source's sink, on the caller's thread. False when not running.
    bool push(const SampleBuffer& frame);
    // Reports the camera lost, as an unplugged camera would. False when not running.
    bool loseCamera();
    bool running() const;
    int openCount() const { return openCount_; }
    int startCount() const { return startCount_; }

private:
    friend class MemoryFrameSource;
    mutable std::mutex mutex_;
    FrameSource::Sink sink_;
    FrameSource::Lost lost_;
    int openCount_ = 0;
    int startCount_ = 0;
};

} // namespace quorvel
