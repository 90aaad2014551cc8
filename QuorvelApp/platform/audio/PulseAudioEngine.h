#pragma once
// The sound server's default input through libpulse, kept open for the life of the engine.
//
// The format is fixed when the engine is made: the default source's channel count and rate (48 kHz when its
// rate is no multiple of 16 kHz), or 16 kHz mono when no server or source can be reached then. Every stream
// the engine opens later records in that format; the server resamples a source that differs.
//
// After start() the engine follows the default source: when the server is missing at start, start() reports
// an error and the engine keeps trying every second; when the server or the stream goes away, it says so once
// on standard error, reports the gap to the interruption handler and reconnects when it can; when the default
// source changes, it moves to the new one. Buffers of exactly the tap's frame count reach the tap on a thread
// of their own.
#include "QuorvelApp/platform/audio/AudioEngine.h"

#include <memory>

namespace quorvel {

class PulseAudioEngine : public AudioEngine {
public:
    PulseAudioEngine();
    ~PulseAudioEngine() override;

    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, AudioFormat format, AudioTapBlock block) override;
    void removeTap() override;
    void setInterruptionHandler(std::function<void()> handler) override;
    std::optional<AudioError> start() override;
    void stop() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quorvel
