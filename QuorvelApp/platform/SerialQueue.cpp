#include "QuorvelApp/platform/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace quorvel {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    bool stopping = false;
    std::thread::id threadId;
    std::thread thread;

    void run() {
        for (;;) {
            std::function<void()> item;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !items.empty(); });
                if (items.empty()) return;  // stopping and drained
                item = std::move(items.front());
                items.pop_front();
            }
            item();
        }
    }
};

SerialQueue::SerialQueue(std::string label, QoS qos)
    : label_(std::move(label)), qos_(qos), state_(std::make_shared<State>()) {
    // The thread keeps the state alive, so a queue destroyed from its own thread can detach safely.
    auto state = state_;
    std::promise<void> started;
    auto ready = started.get_future();
    state_->thread = std::thread([state, &started] {
        state->threadId = std::this_thread::get_id();
        started.set_value();
        state->run();
    });
    ready.wait();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (isCurrent())
        state_->thread.detach();
    else
        state_->thread.join();
}

void SerialQueue::async(std::function<void()> work) {
    // Notified under the lock: once it is released, the worker may run this item, and an item may destroy
    // the queue and, with it, the state this call would otherwise still touch.
    std::lock_guard lock(state_->mutex);
    state_->items.push_back(std::move(work));
    state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->threadId; }

void globalQueue::async(QoS, std::function<void()> work) { std::thread(std::move(work)).detach(); }

} // namespace quorvel
