/*
 * A test double that logs each call it receives in a Record shared with the test. Every method
 * locks the Record's mutex. feed and interrupt are static so that a test can drive the tap through
 * a Record after the engine itself is gone, and they run the stored callbacks without holding the
 * lock.
 */
#include "QuorvelApp/platform/audio/MemoryAudioEngine.h"

namespace quorvel {

std::vector<std::string> MemoryAudioEngine::Record::log() const {
    std::lock_guard lock(mutex);
    return calls;
}

MemoryAudioEngine::MemoryAudioEngine(AudioFormat format, std::optional<AudioError> startError,
                                     std::shared_ptr<Record> record)
    : format_(format), startError_(std::move(startError)), record_(std::move(record)) {}

// Logged through the shared Record, so the test can still read "destroyed" after the engine is
// gone.
MemoryAudioEngine::~MemoryAudioEngine() { note("destroyed"); }

AudioFormat MemoryAudioEngine::inputFormat() { return format_; }

void MemoryAudioEngine::installTap(std::uint32_t bufferSize, AudioFormat format, AudioTapBlock block) {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back("installTap " + std::to_string(bufferSize));
    record_->tapBufferSize = bufferSize;
    record_->tapFormat = format;
    record_->tap = std::move(block);
}

void MemoryAudioEngine::removeTap() {
    AudioTapBlock released;  // destroyed outside the lock: they may hold the tap's owner
    std::function<void()> releasedInterruption;
    // The guard is declared after the two locals, so it unlocks first and the released callbacks
    // are destroyed afterwards.
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back("removeTap");
    released = std::move(record_->tap);
    record_->tap = nullptr;
    releasedInterruption = std::move(record_->interruption);
    record_->interruption = nullptr;
}

void MemoryAudioEngine::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(record_->mutex);
    record_->interruption = std::move(handler);
}

void MemoryAudioEngine::prepare() { note("prepare"); }

std::optional<AudioError> MemoryAudioEngine::start() {
    note("start");
    return startError_;
}

void MemoryAudioEngine::stop() { note("stop"); }

bool MemoryAudioEngine::feed(Record& record, const AudioPCMBuffer& buffer) {
    AudioTapBlock tap;
    {
        std::lock_guard lock(record.mutex);
        // A copy is taken so that the tap runs unlocked and can call back into the engine, which
        // locks the same non-recursive mutex, without deadlocking.
        tap = record.tap;
    }
    if (!tap) return false;
    // Buffers fed this way always carry sample time 0.
    tap(buffer, AudioTime{});
    return true;
}

bool MemoryAudioEngine::interrupt(Record& record) {
    std::function<void()> handler;
    {
        std::lock_guard lock(record.mutex);
        handler = record.interruption;
    }
    if (!handler) return false;
    handler();
    return true;
}

void MemoryAudioEngine::note(std::string call) {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back(std::move(call));
}

} // namespace quorvel
