#pragma once
// Serial dispatch queues with GCD semantics: work runs one item at a time, first in first out, on a
// thread owned by the queue.
#include <functional>
#include <memory>
#include <string>

namespace quorvel {

enum class QoS { unspecified, userInitiated };

class SerialQueue {
public:
    explicit SerialQueue(std::string label, QoS qos = QoS::unspecified);
    // Finishes the work already queued, then stops the thread. Safe to call from a work item of this
    // queue (the thread then ends after that item).
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    // Waits until everything queued before it has run, then runs `work` on the queue's thread.
    // Calling it from a work item of the same queue deadlocks, as with GCD.
    void sync(const std::function<void()>& work);

    const std::string& label() const { return label_; }
    QoS qos() const { return qos_; }
    bool isCurrent() const;

private:
    struct State;
    std::string label_;
    QoS qos_;
    std::shared_ptr<State> state_;
};

// The global concurrent queue: each submission runs on a worker thread of its own.
namespace globalQueue {
void async(QoS qos, std::function<void()> work);
}

} // namespace quorvel
