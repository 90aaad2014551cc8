/*
 * Runs main-queue work on Qt's event loop: queued calls to a QObject owned by the queue, delays as
 * precise single-shot timers armed on the main thread, time from the steady clock.
 */
#include "QuorvelApp/platform/QtMainQueue.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>

namespace quorvel {
namespace {

double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Rounds up so a delay never fires early, e.g. 0.0012 s gives 2 ms; zero, negative and NaN give 0,
// and the cap of 1e6 s keeps the product inside int.
int toMilliseconds(double seconds) {
    if (!(seconds > 0)) return 0;
    return static_cast<int>(std::ceil(std::min(seconds, 1e6) * 1000.0));
}

class QtRepeatingTimer : public RepeatingTimer {
public:
    QtRepeatingTimer(double interval, std::function<void()> tick) {
        timer_.setTimerType(Qt::PreciseTimer);
        // At least 1 ms, so a zero interval never makes a timer that fires on every loop pass.
        timer_.setInterval(std::max(1, toMilliseconds(interval)));
        QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
        timer_.start();
    }
    void invalidate() override { timer_.stop(); valid_ = false; }
    bool isValid() const override { return valid_; }

private:
    QTimer timer_;
    bool valid_ = true;
};

} // namespace

QtMainQueue::QtMainQueue() : receiver_(std::make_unique<QObject>()) {}
QtMainQueue::~QtMainQueue() = default;

// Queued invocations on one receiver are delivered in the order they were posted.
void QtMainQueue::async(std::function<void()> work) {
    QMetaObject::invokeMethod(receiver_.get(), std::move(work), Qt::QueuedConnection);
}

void QtMainQueue::asyncAfter(double seconds, std::function<void()> work) {
    // Fixing the deadline now and recomputing the wait on the main thread keeps time spent queued
    // from lengthening the delay.
    const double deadline = now() + seconds;
    QObject* receiver = receiver_.get();
    async([this, deadline, receiver, work = std::move(work)]() mutable {
        QTimer::singleShot(toMilliseconds(deadline - now()), Qt::PreciseTimer, receiver, std::move(work));
    });
}

double QtMainQueue::now() const { return monotonicSeconds(); }

bool QtMainQueue::isMainThread() const { return QThread::currentThread() == receiver_->thread(); }

std::unique_ptr<RepeatingTimer> QtMainQueue::scheduleRepeating(double interval, std::function<void()> tick) {
    return std::make_unique<QtRepeatingTimer>(interval, std::move(tick));
}

} // namespace quorvel
