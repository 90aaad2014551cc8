/*
 * Turns a count of seconds into short text: wholeSeconds cuts the double to whole seconds, a
 * negative count is written as its positive value behind a minus, and the size of the rest picks
 * the hours, minutes or seconds form.
 */
#include "QuorvelApp/shell/FormatDuration.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace quorvel {
namespace {

// Truncates toward zero; out-of-range values (infinities, |x| ≥ 2^63) saturate, NaN gives 0.
std::int64_t wholeSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (seconds >= limit) return std::numeric_limits<std::int64_t>::max();
    // The +1 keeps the negation in formatDuration in range: -(min + 1) is max, so -1e19 comes out
    // as a minus before the hours form.
    if (seconds <= -limit) return std::numeric_limits<std::int64_t>::min() + 1;
    return static_cast<std::int64_t>(seconds);
}

} // namespace

std::string formatDuration(double seconds) {
    const std::int64_t signedSeconds = wholeSeconds(seconds);
    // The recursion runs at most once, since its argument is never negative; -2.5 truncates to -2
    // and gives "-2s".
    if (signedSeconds < 0) return "-" + formatDuration(-static_cast<double>(signedSeconds));
    const std::int64_t s = signedSeconds;
    char text[64];
    // For example, 3725 gives 1 h, 125 / 60 = 2 m and 5 s, so "1h 02m 05s".
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%" PRId64 "h %02" PRId64 "m %02" PRId64 "s", s / 3600, (s % 3600) / 60, s % 60);
    else if (s >= 60)
        std::snprintf(text, sizeof text, "%" PRId64 "m %02" PRId64 "s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%" PRId64 "s", s);
    return text;
}

} // namespace quorvel
