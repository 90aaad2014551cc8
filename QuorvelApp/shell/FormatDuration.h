#pragma once
#include <string>

namespace quorvel {

// Elapsed time as "59s", "1m 01s" or "1h 01m 01s" (whole seconds, truncated toward zero). Negative
// durations get a leading minus; NaN reads "0s"; values beyond the 64-bit range are clamped.
std::string formatDuration(double seconds);

} // namespace quorvel
