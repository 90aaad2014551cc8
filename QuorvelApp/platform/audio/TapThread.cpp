/*
 * Runs a produce loop on one std::thread and routes what it delivers to the tap block, or to the
 * interruption handler for a null buffer. All state lives in a shared State that the thread's
 * closure also holds, so it stays alive after the TapThread object is gone. Each delivery takes
 * the recursive tap mutex and checks `stopping` again.
 */
#include "QuorvelApp/platform/audio/TapThread.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace quorvel {

struct TapThread::State {
    std::atomic<bool> stopping{false};
    // Held during each tap call so that removeTap() and stop() wait one out; recursive because the tap
    // block may itself remove the tap.
    std::recursive_mutex tapMutex;
    std::shared_ptr<AudioTapBlock> block;
    std::shared_ptr<std::function<void()>> interruption;
    std::thread thread;
    std::thread::id threadId;
};

TapThread::TapThread(AudioTapBlock block, Produce produce, std::function<void()> interruption)
    : state_(std::make_shared<State>()) {
    state_->block = std::make_shared<AudioTapBlock>(std::move(block));
    if (interruption) state_->interruption = std::make_shared<std::function<void()>>(std::move(interruption));
    // The thread waits on `go` so that threadId is set before any tap call could call stop() on
    // its own thread.
    std::promise<void> ready;
    std::shared_future<void> go = ready.get_future().share();
    state_->thread = std::thread([state = state_, produce = std::move(produce), go] {
        go.wait();  // until the thread's id is recorded
        const std::function<bool()> stopping = [&state] { return state->stopping.load(); };
        const Deliver deliver = [&state](const AudioPCMBuffer* buffer, const AudioTime& time) {
            std::lock_guard lock(state->tapMutex);
            if (state->stopping) return;
            if (!buffer) {
                auto running = state->interruption;  // outlives a removeTap() made from inside the call
                if (running) (*running)();
                return;
            }
            // Copied so the block lives on if it calls removeTap() on itself.
            auto running = state->block;
            if (running) (*running)(*buffer, time);
        };
        while (!state->stopping && produce(deliver, stopping)) {
        }
    });
    state_->threadId = state_->thread.get_id();
    ready.set_value();
}

TapThread::~TapThread() { stop(); }

void TapThread::removeTap() {
    std::lock_guard lock(state_->tapMutex);
    state_->block.reset();
    state_->interruption.reset();
}

void TapThread::stop() {
    state_->stopping = true;
    if (!state_->thread.joinable()) return;
    // Joining from inside a tap call would wait on itself, so the thread is detached; it ends
    // after the current call, and its shared State keeps the data alive.
    if (std::this_thread::get_id() == state_->threadId)
        state_->thread.detach();
    else
        state_->thread.join();
}

} // namespace quorvel
