#pragma once
// The process-wide usage counters shown by the menu window. Changed and read on the main thread only.
#include "QuorvelApp/platform/Observable.h"

#include <cstdint>

namespace quorvel {

class InputStats {
public:
    // The one instance, made on first use (safe under concurrent first use) and never destroyed.
    static InputStats& shared();

    ObjectWillChange objectWillChange;
    Published<std::int64_t> clickCount{objectWillChange, 0};
    Published<std::int64_t> keystrokeCount{objectWillChange, 0};
    const double startTime;  // wall-clock seconds since 1970

    InputStats(const InputStats&) = delete;
    InputStats& operator=(const InputStats&) = delete;

private:
    InputStats();
};

} // namespace quorvel
