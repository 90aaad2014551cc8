#pragma once
// Microphone capture: an engine with one input, a tap that receives the input's buffers on a thread of the
// engine's own, and a start that reports failure as an error. Stands in for an audio engine's input-node tap.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct AudioFormat {
    double sampleRate = 0;  // frames per second; 0 when there is no input
    std::uint32_t channelCount = 0;
};

// One captured buffer: non-interleaved channels of 32-bit float samples, or no float data at all.
class AudioPCMBuffer {
public:
    AudioPCMBuffer() = default;
    // Every channel must hold the same number of frames.
    static AudioPCMBuffer floats(std::vector<std::vector<float>> channels);
    // A buffer of `frames` frames whose samples are not available as floats.
    static AudioPCMBuffer withoutFloatData(std::uint32_t frames);

    AudioPCMBuffer(const AudioPCMBuffer& other);
    AudioPCMBuffer(AudioPCMBuffer&& other) noexcept;
    AudioPCMBuffer& operator=(const AudioPCMBuffer& other);
    AudioPCMBuffer& operator=(AudioPCMBuffer&& other) noexcept;

    // One pointer per channel, or null when the buffer holds no float samples.
    const float* const* floatChannelData() const { return hasFloatData_ ? pointers_.data() : nullptr; }
    std::uint32_t frameLength() const { return frameLength_; }
    std::uint32_t channelCount() const { return static_cast<std::uint32_t>(channels_.size()); }

private:
    void point();
    std::vector<std::vector<float>> channels_;
    std::vector<const float*> pointers_;
    std::uint32_t frameLength_ = 0;
    bool hasFloatData_ = true;
};

// Where a buffer lies in the input stream, in frames from the start of capture.
struct AudioTime {
    std::uint64_t sampleTime = 0;
};

struct AudioError {
    std::string description;
};

using AudioTapBlock = std::function<void(const AudioPCMBuffer&, const AudioTime&)>;

class AudioEngine {
public:
    virtual ~AudioEngine() = default;
    // The input's own format (bus 0 of the input node).
    virtual AudioFormat inputFormat() = 0;
    // One tap; the block runs on the engine's tap thread, one buffer at a time, about bufferSize frames each.
    virtual void installTap(std::uint32_t bufferSize, AudioFormat format, AudioTapBlock block) = 0;
    virtual void removeTap() = 0;
    // Runs on the tap thread, in order with the buffers, when capture broke off before stop() (the sound
    // server went away, the stream failed, the input changed): the next buffer does not continue the last.
    // Cleared by removeTap(). Inputs that cannot break off never call it.
    virtual void setInterruptionHandler(std::function<void()> handler) { (void)handler; }
    virtual void prepare() {}
    // Starts capture; an error says why it could not start.
    virtual std::optional<AudioError> start() = 0;
    // Stops capture; no tap call is running or follows once it returns (unless called from the tap itself).
    virtual void stop() = 0;
};

// The engine QUORVEL_MICROPHONE selects: unset or empty, the sound server's default input (PulseAudio or
// PipeWire's PulseAudio server), followed across server restarts; "none", no input; anything else, the path of a WAV file played at real-time pace.
std::unique_ptr<AudioEngine> makeAudioEngine();

} // namespace quorvel
