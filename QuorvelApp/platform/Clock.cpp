/*
 * Reads wall-clock seconds from a test source when one is installed, else from the system clock; a
 * mutex guards the source.
 */
#include "QuorvelApp/platform/Clock.h"

#include <chrono>
#include <mutex>

namespace quorvel {
namespace {
std::mutex clockMutex;
std::function<double()>& override_() {
    static std::function<double()> source;
    return source;
}
} // namespace

double wallClockNow() {
    {
        std::lock_guard lock(clockMutex);
        // The source runs with the mutex held, so it must not install another source itself.
        if (auto& source = override_()) return source();
    }
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void setWallClockForTesting(std::function<double()> source) {
    std::lock_guard lock(clockMutex);
    override_() = std::move(source);
}

} // namespace quorvel
