/*
 * Hands quit signals from a detached thread, which collects them with sigwait, to the Qt main loop
 * as a byte on a non-blocking pipe that a socket notifier watches. After the first signal the
 * thread waits answerTime and ends the process at once on a repeated SIGTERM or SIGINT. It then
 * runs the give-back action under its mutex and keeps watching for repeats.
 */
#include "QuorvelApp/platform/QuitSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

// How long the main loop has to end the process after the first signal before the signals' thread gives
// back what the process holds: the quit path sends what is queued and gives it back itself.
constexpr auto answerTime = std::chrono::milliseconds(500);

sigset_t caught;
int signalPipe[2] = {-1, -1};
std::mutex giveBackMutex;
std::function<void()> giveBack;

// Registered with pthread_atfork for the child, so programs started from this process do not
// inherit the blocked signals.
void unblockInChild() { pthread_sigmask(SIG_UNBLOCK, &caught, nullptr); }

bool endsAtOnceWhenRepeated(int signal) { return signal == SIGTERM || signal == SIGINT; }

// Restores the default action and unblocks only this signal before raising it, so the process dies
// by the signal itself; _Exit with 128 plus the number runs only if the raise returns.
[[noreturn]] void endBy(int signal) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(signal);
    std::_Exit(128 + signal);
}

void waitForSignals() {
    int signal = 0;
    while (sigwait(&caught, &signal) != 0) {
    }
    // The byte is written without blocking; if the pipe is full it is dropped, since one unread
    // byte already wakes the main loop.
    const char byte = 1;
    (void)!::write(signalPipe[1], &byte, 1);

    const auto deadline = std::chrono::steady_clock::now() + answerTime;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // The wait is the time left, split into whole seconds and nanoseconds, e.g. 300 ms left
        // gives 0 s and 300000000 ns.
        const timespec wait{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
        const int next = sigtimedwait(&caught, nullptr, &wait);
        if (next > 0 && endsAtOnceWhenRepeated(next)) endBy(next);
    }
    {
        std::lock_guard lock(giveBackMutex);
        if (giveBack) giveBack();
    }
    for (;;)
        if (sigwait(&caught, &signal) == 0 && endsAtOnceWhenRepeated(signal)) endBy(signal);
}

} // namespace

void catchQuitSignals() {
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    sigemptyset(&caught);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction inherited {};
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaddset(&caught, signal);
    }
    pthread_sigmask(SIG_BLOCK, &caught, nullptr);
    pthread_atfork(nullptr, nullptr, unblockInChild);
    std::thread(waitForSignals).detach();
}

void onQuitSignal(std::function<void()> quit) {
    if (signalPipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [quit = std::move(quit)] {
        char bytes[64];
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        quit();
    });
}

void onQuitSignalUnanswered(std::function<void()> action) {
    std::lock_guard lock(giveBackMutex);
    giveBack = std::move(action);
}

} // namespace quorvel
