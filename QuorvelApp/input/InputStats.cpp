#include "QuorvelApp/input/InputStats.h"

#include "QuorvelApp/platform/Clock.h"

namespace quorvel {

InputStats::InputStats() : startTime(wallClockNow()) {}

InputStats& InputStats::shared() {
    // A function-local static is made exactly once even under concurrent first use, and never destroyed.
    static InputStats* instance = new InputStats();
    return *instance;
}

} // namespace quorvel
