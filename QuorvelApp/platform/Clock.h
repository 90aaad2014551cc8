#pragma once
// Wall-clock time stamps, in seconds since 1970. Tests replace the source to control time.
#include <functional>

namespace quorvel {

double wallClockNow();
// Installs a replacement source; an empty function restores the system clock.
void setWallClockForTesting(std::function<double()> source);

} // namespace quorvel
