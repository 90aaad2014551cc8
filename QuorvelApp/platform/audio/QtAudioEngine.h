#pragma once
// The system's default audio input through Qt Multimedia (PulseAudio on Linux), at the device's own rate
// (48 kHz when that rate is no multiple of 16 kHz and the device accepts 48 kHz) and channel count.
// Capture runs on a Qt thread of its own; the tap receives buffers of exactly the requested frame count of
// 32-bit floats on a tap thread. Needs a QCoreApplication (or QApplication) to start; without one, or
// without an input device, start() reports an error.
#include "QuorvelApp/platform/audio/AudioEngine.h"

#include <memory>

namespace quorvel {

class QtAudioEngine : public AudioEngine {
public:
    QtAudioEngine();
    ~QtAudioEngine() override;

    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, AudioFormat format, AudioTapBlock block) override;
    void removeTap() override;
    std::optional<AudioError> start() override;
    void stop() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quorvel
