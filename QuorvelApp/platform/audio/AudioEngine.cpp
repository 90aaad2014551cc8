/*
 * Builds captured buffers and chooses the microphone backend. AudioPCMBuffer owns its samples as
 * one vector per channel and keeps a parallel array of raw pointers into them, which every
 * constructor and assignment rebuilds through point(). makeAudioEngine reads QUORVEL_MICROPHONE on
 * each call and returns a PulseAudio engine, an engine whose start always fails, or a WAV file
 * engine.
 */
#include "QuorvelApp/platform/audio/AudioEngine.h"

#include "QuorvelApp/platform/audio/FileAudioEngine.h"
#include "QuorvelApp/platform/audio/PulseAudioEngine.h"

#include <cstdlib>
#include <string_view>

namespace quorvel {

AudioPCMBuffer AudioPCMBuffer::floats(std::vector<std::vector<float>> channels) {
    AudioPCMBuffer buffer;
    // The frame count comes from the first channel alone; with no channels the buffer has zero
    // frames and no channel pointers.
    buffer.frameLength_ = channels.empty() ? 0 : static_cast<std::uint32_t>(channels.front().size());
    buffer.channels_ = std::move(channels);
    buffer.point();
    return buffer;
}

AudioPCMBuffer AudioPCMBuffer::withoutFloatData(std::uint32_t frames) {
    AudioPCMBuffer buffer;
    buffer.frameLength_ = frames;
    // No channels are stored, so channelCount() is 0 while frameLength() reports the given count.
    buffer.hasFloatData_ = false;
    return buffer;
}

AudioPCMBuffer::AudioPCMBuffer(const AudioPCMBuffer& other)
    : channels_(other.channels_), frameLength_(other.frameLength_), hasFloatData_(other.hasFloatData_) {
    // The copied vectors own new storage, so the pointers are rebuilt to aim at this buffer's
    // samples rather than the source's.
    point();
}

AudioPCMBuffer::AudioPCMBuffer(AudioPCMBuffer&& other) noexcept
    : channels_(std::move(other.channels_)), frameLength_(other.frameLength_), hasFloatData_(other.hasFloatData_) {
    point();
    // The source is re-pointed too, so its pointer array matches whatever its moved-from channels
    // now hold instead of aiming at storage this buffer took over.
    other.point();
}

AudioPCMBuffer& AudioPCMBuffer::operator=(const AudioPCMBuffer& other) {
    if (this != &other) {
        channels_ = other.channels_;
        frameLength_ = other.frameLength_;
        hasFloatData_ = other.hasFloatData_;
        point();
    }
    return *this;
}

AudioPCMBuffer& AudioPCMBuffer::operator=(AudioPCMBuffer&& other) noexcept {
    if (this != &other) {
        channels_ = std::move(other.channels_);
        frameLength_ = other.frameLength_;
        hasFloatData_ = other.hasFloatData_;
        point();
        other.point();
    }
    return *this;
}

void AudioPCMBuffer::point() {
    pointers_.clear();
    for (const auto& channel : channels_) pointers_.push_back(channel.data());
}

namespace {

// No microphone: a format without a rate, and a start that fails.
class NoAudioEngine : public AudioEngine {
public:
    AudioFormat inputFormat() override { return {}; }
    void installTap(std::uint32_t, AudioFormat, AudioTapBlock) override {}
    void removeTap() override {}
    std::optional<AudioError> start() override {
        return AudioError{"no audio input (QUORVEL_MICROPHONE=none)"};
    }
    void stop() override {}
};

} // namespace

std::unique_ptr<AudioEngine> makeAudioEngine() {
    // Example: unset or empty gives PulseAudio; "none" gives the failing engine; any other value,
    // say recordings/hello.wav, is a path that is read at once, with a load error reported only by
    // start().
    const char* setting = std::getenv("QUORVEL_MICROPHONE");
    const std::string_view microphone = setting ? setting : "";
    if (microphone.empty()) return std::make_unique<PulseAudioEngine>();
    if (microphone == "none") return std::make_unique<NoAudioEngine>();
    return std::make_unique<FileAudioEngine>(std::string(microphone));
}

} // namespace quorvel
