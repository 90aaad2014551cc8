#pragma once
// Runs an engine's tap block on a thread of its own, one buffer at a time in the order produced. The thread
// holds its state itself, so the engine may be stopped, its tap removed and the engine destroyed from inside
// the tap block.
#include "QuorvelApp/platform/audio/AudioEngine.h"

#include <functional>
#include <memory>

namespace quorvel {

class TapThread {
public:
    // A buffer for the tap block; a null buffer runs the interruption handler instead.
    using Deliver = std::function<void(const AudioPCMBuffer* buffer, const AudioTime&)>;
    // Runs on the thread in a loop until it returns false or the thread is stopped. It hands buffers to
    // `deliver`, and should check `stopping` at least once per buffer's duration.
    using Produce = std::function<bool(const Deliver& deliver, const std::function<bool()>& stopping)>;

    TapThread(AudioTapBlock block, Produce produce, std::function<void()> interruption = {});
    ~TapThread();  // stop()
    TapThread(const TapThread&) = delete;
    TapThread& operator=(const TapThread&) = delete;

    // No tap call starts after it returns; a running one is waited for, unless this is the tap thread.
    void removeTap();
    // Ends the thread and waits for it; on the tap thread itself the thread ends after the current call.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace quorvel
