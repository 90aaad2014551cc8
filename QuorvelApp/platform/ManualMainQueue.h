#pragma once
// Test double of the main queue: nothing runs until the test drains it, and time moves only when the
// test advances the clock. The thread that made it is the main thread.
#include "QuorvelApp/platform/MainQueue.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvel {

class ManualMainQueue : public MainQueueBackend {
public:
    explicit ManualMainQueue(double startTime = 1000.0);

    void async(std::function<void()> work) override;
    void asyncAfter(double seconds, std::function<void()> work) override;
    double now() const override;
    bool isMainThread() const override;
    std::unique_ptr<RepeatingTimer> scheduleRepeating(double interval, std::function<void()> tick) override;

    // Runs every item due at the current time, including items queued while running. Returns how many ran.
    int drain();
    // Moves the clock forward, running each delayed item and timer tick at its own deadline, in order.
    void advance(double seconds);
    // Number of items waiting, due or not (timers excluded).
    size_t pending() const;

private:
    struct Timer;
    using Key = std::pair<double, std::uint64_t>;  // deadline, submission order
    bool runNextDueAt(double time);
    mutable std::mutex mutex_;
    std::thread::id mainThread_;
    double now_;
    std::uint64_t sequence_ = 0;
    std::map<Key, std::function<void()>> items_;
};

} // namespace quorvel
