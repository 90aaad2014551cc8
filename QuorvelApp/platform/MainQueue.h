#pragma once
// The main queue: the one thread that runs the user interface, mode changes and synthetic input.
// Submissions run first in, first out. A backend provides the loop: Qt's event loop in the program,
// a manual queue with a controllable clock in tests.
#include <functional>
#include <memory>

namespace quorvel {

// A repeating main-loop timer; invalidate() stops it for good. Destroying the handle invalidates it.
class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

class MainQueueBackend {
public:
    virtual ~MainQueueBackend() = default;
    virtual void async(std::function<void()> work) = 0;
    // Runs `work` on the main thread once the monotonic clock reaches now() + seconds.
    virtual void asyncAfter(double seconds, std::function<void()> work) = 0;
    // Monotonic seconds.
    virtual double now() const = 0;
    virtual bool isMainThread() const = 0;
    // Must be called on the main thread; the timer fires also while menus are open.
    virtual std::unique_ptr<RepeatingTimer> scheduleRepeating(double interval, std::function<void()> tick) = 0;
};

// Installs the process's main queue (before anything submits to it).
void setMainQueueBackend(std::shared_ptr<MainQueueBackend> backend);
std::shared_ptr<MainQueueBackend> mainQueueBackend();

namespace mainQueue {
void async(std::function<void()> work);
void asyncAfter(double seconds, std::function<void()> work);
double now();
bool isMainThread();
std::unique_ptr<RepeatingTimer> scheduleRepeating(double interval, std::function<void()> tick);
} // namespace mainQueue

} // namespace quorvel
