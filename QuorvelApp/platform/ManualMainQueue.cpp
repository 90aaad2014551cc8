/*
 * Work waits in a map ordered by deadline, then by submission number, and runs only when drain()
 * or advance() takes it off one item at a time, moving the clock to each item's deadline. A
 * repeating timer is a chain of delayed items that ends once the handle's shared flag is cleared.
 */
#include "QuorvelApp/platform/ManualMainQueue.h"

namespace quorvel {

struct ManualMainQueue::Timer : RepeatingTimer {
    std::shared_ptr<bool> valid = std::make_shared<bool>(true);
    ~Timer() override { invalidate(); }
    void invalidate() override { *valid = false; }
    bool isValid() const override { return *valid; }
};

ManualMainQueue::ManualMainQueue(double startTime) : mainThread_(std::this_thread::get_id()), now_(startTime) {}

void ManualMainQueue::async(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    items_.emplace(Key{now_, sequence_++}, std::move(work));
}

void ManualMainQueue::asyncAfter(double seconds, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // A zero or negative delay is clamped so the item is due now, behind items already queued for
    // now because of its higher sequence number.
    items_.emplace(Key{now_ + (seconds > 0 ? seconds : 0), sequence_++}, std::move(work));
}

double ManualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualMainQueue::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

std::unique_ptr<RepeatingTimer> ManualMainQueue::scheduleRepeating(double interval, std::function<void()> tick) {
    auto timer = std::make_unique<Timer>();
    auto fire = std::make_shared<std::function<void()>>();
    std::weak_ptr<bool> valid = timer->valid;
    *fire = [this, interval, tick = std::move(tick), valid, weakFire = std::weak_ptr(fire)] {
        auto alive = valid.lock();
        if (!alive || !*alive) return;
        tick();
        if (auto again = weakFire.lock(); again && *alive) asyncAfter(interval, [again] { (*again)(); });
    };
    asyncAfter(interval, [fire] { (*fire)(); });
    return timer;
}

bool ManualMainQueue::runNextDueAt(double time) {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        auto first = items_.begin();
        if (first == items_.end() || first->first.first > time) return false;
        if (first->first.first > now_) now_ = first->first.first;
        work = std::move(first->second);
        items_.erase(first);
    }
    // Runs outside the lock so the work can queue more items without deadlocking.
    work();
    return true;
}

int ManualMainQueue::drain() {
    int ran = 0;
    while (runNextDueAt(now())) ++ran;
    return ran;
}

void ManualMainQueue::advance(double seconds) {
    const double target = now() + seconds;
    while (runNextDueAt(target)) {
    }
    std::lock_guard lock(mutex_);
    now_ = target;
}

size_t ManualMainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

} // namespace quorvel
