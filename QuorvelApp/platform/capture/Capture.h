#pragma once
// Camera capture in the shape of AVFoundation capture: a session joins one device input to one video-data
// output, and the output hands every frame, as a 32-bit BGRA sample buffer, to its delegate on a serial
// queue. Frames that arrive while the delegate is still busy with the previous one can be dropped.
#include "QuorvelApp/platform/SerialQueue.h"
#include "QuorvelApp/platform/media/SampleBuffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

enum class MediaType { video };

// The four-character code 'BGRA' as one number, the only pixel format the outputs deliver.
inline constexpr std::uint32_t kPixelFormatType_32BGRA = 0x42475241;

struct VideoSettings {
    std::optional<std::uint32_t> pixelFormatType;
};

// What an opened device produces. A backend calls the sink from a thread of its own, one frame at a time;
// the sink answers whether the frame was taken (false: dropped). It calls `lost` when its frames stop for
// good or for a while (a camera unplugged or failing, a file camera at its end), never while inside the sink.
class FrameSource {
public:
    using Sink = std::function<bool(const SampleBuffer&)>;
    using Lost = std::function<void()>;
    virtual ~FrameSource() = default;
    // Starts delivering; returns once frames flow (or false when they cannot). Called once.
    virtual bool start(Sink sink, Lost lost) = 0;
    // After it returns, the sink is not called again.
    virtual void stop() = 0;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual std::string localizedName() const = 0;
    // Opens the device: its frame source, or none with a message in *error.
    virtual std::unique_ptr<FrameSource> open(std::string* error) = 0;

    // The system's default device, or none. $QUORVEL_CAMERA chooses: unset or empty, whichever camera
    // GStreamer's device monitor offers as the default, now or once one is plugged in; "none", no camera;
    // anything else, a video file or a folder of images played at its own rate.
    static std::shared_ptr<CaptureDevice> defaultDeviceWithMediaType(MediaType type);
};

class CaptureDeviceInput {
public:
    // None, with *error set, when the device cannot be opened.
    static std::shared_ptr<CaptureDeviceInput> initWithDevice(const std::shared_ptr<CaptureDevice>& device,
                                                              std::string* error);
    const std::shared_ptr<CaptureDevice>& device() const { return device_; }
    FrameSource& source() { return *source_; }

private:
    CaptureDeviceInput(std::shared_ptr<CaptureDevice> device, std::unique_ptr<FrameSource> source);
    std::shared_ptr<CaptureDevice> device_;
    std::unique_ptr<FrameSource> source_;
};

// The path between an input and an output; handed to the delegate and not otherwise used.
class CaptureConnection {};

class CaptureOutput {
public:
    virtual ~CaptureOutput() = default;
};

class CaptureVideoDataOutput;

class CaptureVideoDataOutputSampleBufferDelegate {
public:
    virtual ~CaptureVideoDataOutputSampleBufferDelegate() = default;
    virtual void captureOutput(CaptureOutput& output, const SampleBuffer& sampleBuffer,
                               CaptureConnection& connection) = 0;
    // The camera went away or stopped sending frames (it may come back); on the same queue as the frames.
    virtual void captureOutputLostCamera(CaptureOutput& /*output*/) {}
};

class CaptureVideoDataOutput : public CaptureOutput, public std::enable_shared_from_this<CaptureVideoDataOutput> {
public:
    void setAlwaysDiscardsLateVideoFrames(bool discards) { discardsLate_ = discards; }
    bool alwaysDiscardsLateVideoFrames() const { return discardsLate_; }
    void setVideoSettings(VideoSettings settings);
    VideoSettings videoSettings() const;
    // The delegate is held weakly: frames for a delegate that is gone are dropped.
    void setSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
                                 std::shared_ptr<SerialQueue> queue);
    // The queue the delegate is called on.
    std::shared_ptr<SerialQueue> sampleBufferCallbackQueue() const;

    // One captured frame, from the source's thread. Returns false when it was dropped: no delegate, or
    // late frames are discarded and the queue is still busy with an earlier frame.
    bool deliver(const SampleBuffer& sampleBuffer);
    // The source lost its camera: the delegate hears it on its queue, after the frames queued before.
    void deliverLoss();
    std::uint64_t deliveredFrames() const { return delivered_; }
    std::uint64_t droppedFrames() const { return dropped_; }

private:
    mutable std::mutex mutex_;
    VideoSettings settings_;
    std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate_;
    std::shared_ptr<SerialQueue> queue_;
    std::atomic<bool> discardsLate_{false};
    // Frames handed to the queue and not yet finished; with late frames discarded, at most one.
    std::atomic<int> inFlight_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> dropped_{0};
    CaptureConnection connection_;
};

class CaptureSession {
public:
    CaptureSession() = default;
    ~CaptureSession();  // stops the source
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // One input and one output, each added once.
    bool canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const;
    void addInput(std::shared_ptr<CaptureDeviceInput> input);
    bool canAddOutput(const std::shared_ptr<CaptureVideoDataOutput>& output) const;
    void addOutput(std::shared_ptr<CaptureVideoDataOutput> output);
    const std::vector<std::shared_ptr<CaptureDeviceInput>>& inputs() const { return inputs_; }
    const std::vector<std::shared_ptr<CaptureVideoDataOutput>>& outputs() const { return outputs_; }

    // Blocks until frames flow. A session without an input or an output runs and delivers nothing.
    void startRunning();
    void stopRunning();
    bool isRunning() const { return running_; }
    int startCount() const { return startCount_; }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<CaptureDeviceInput>> inputs_;
    std::vector<std::shared_ptr<CaptureVideoDataOutput>> outputs_;
    std::atomic<bool> running_{false};
    std::atomic<int> startCount_{0};
    bool sourceStarted_ = false;
};

} // namespace quorvel
