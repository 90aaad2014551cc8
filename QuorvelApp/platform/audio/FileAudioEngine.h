#pragma once
// A microphone that plays a WAV file: buffers of the file's samples at the file's own rate, handed to the
// tap at real-time pace. After the file's end the microphone stays open and delivers silence, as a quiet
// room would.
#include "QuorvelApp/platform/audio/AudioEngine.h"
#include "QuorvelApp/platform/audio/TapThread.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

struct WavAudio {
    AudioFormat format;
    std::vector<std::vector<float>> channels;  // one per channel, samples in [-1, 1]
};

// Reads PCM WAV (8, 16, 24 or 32-bit integers, 32 or 64-bit floats, plain or extensible header).
// Returns the error's description on failure.
std::optional<std::string> readWavFile(const std::string& path, WavAudio& audio);

class FileAudioEngine : public AudioEngine {
public:
    explicit FileAudioEngine(std::string path);
    ~FileAudioEngine() override;

    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, AudioFormat format, AudioTapBlock block) override;
    void removeTap() override;
    std::optional<AudioError> start() override;
    void stop() override;

private:
    std::string path_;
    std::shared_ptr<const WavAudio> audio_;
    std::optional<std::string> loadError_;
    std::uint32_t bufferSize_ = 4096;
    AudioTapBlock block_;
    std::mutex mutex_;
    std::unique_ptr<TapThread> thread_;
};

} // namespace quorvel
