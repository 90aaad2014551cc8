#pragma once
// Test double of the audio engine: the test chooses the input format and the start's outcome, and hands
// buffers to the tap itself, synchronously on its own thread. Every call the engine receives is logged.
#include "QuorvelApp/platform/audio/AudioEngine.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

class MemoryAudioEngine : public AudioEngine {
public:
    // Shared with the test, so it stays readable after the engine's owner has released the engine.
    struct Record {
        mutable std::mutex mutex;
        std::vector<std::string> calls;  // "installTap 4096", "prepare", "start", "removeTap", "stop", "destroyed"
        std::uint32_t tapBufferSize = 0;
        AudioFormat tapFormat;
        AudioTapBlock tap;
        std::function<void()> interruption;
        std::vector<std::string> log() const;
    };

    explicit MemoryAudioEngine(AudioFormat format, std::optional<AudioError> startError = std::nullopt,
                               std::shared_ptr<Record> record = std::make_shared<Record>());
    ~MemoryAudioEngine() override;

    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, AudioFormat format, AudioTapBlock block) override;
    void removeTap() override;
    void setInterruptionHandler(std::function<void()> handler) override;
    void prepare() override;
    std::optional<AudioError> start() override;
    void stop() override;

    const std::shared_ptr<Record>& record() const { return record_; }

    // Runs the installed tap with `buffer` on the calling thread; false when no tap is installed.
    static bool feed(Record& record, const AudioPCMBuffer& buffer);
    // Runs the interruption handler on the calling thread, as a capture that broke off would; false when none.
    static bool interrupt(Record& record);

private:
    void note(std::string call);
    AudioFormat format_;
    std::optional<AudioError> startError_;
    std::shared_ptr<Record> record_;
};

} // namespace quorvel
