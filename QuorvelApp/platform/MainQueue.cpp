/*
 * Forwards each mainQueue call to the single backend installed with setMainQueueBackend; a call
 * made before any install prints a message and aborts the process instead of losing the work.
 */
#include "QuorvelApp/platform/MainQueue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quorvel {
namespace {
std::shared_ptr<MainQueueBackend>& installed() {
    static std::shared_ptr<MainQueueBackend> backend;
    return backend;
}
MainQueueBackend& backend() {
    auto& b = installed();
    if (!b) {
        std::fputs("QuorvelApp: no main queue installed\n", stderr);
        std::abort();
    }
    return *b;
}
} // namespace

// Passing null makes every later mainQueue call abort until another backend is installed.
void setMainQueueBackend(std::shared_ptr<MainQueueBackend> b) { installed() = std::move(b); }
// Null when none is installed; unlike the mainQueue calls, it does not abort.
std::shared_ptr<MainQueueBackend> mainQueueBackend() { return installed(); }

void mainQueue::async(std::function<void()> work) { backend().async(std::move(work)); }
void mainQueue::asyncAfter(double seconds, std::function<void()> work) {
    backend().asyncAfter(seconds, std::move(work));
}
double mainQueue::now() { return backend().now(); }
bool mainQueue::isMainThread() { return backend().isMainThread(); }
std::unique_ptr<RepeatingTimer> mainQueue::scheduleRepeating(double interval, std::function<void()> tick) {
    return backend().scheduleRepeating(interval, std::move(tick));
}

} // namespace quorvel
