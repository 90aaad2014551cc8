/*
 * Checks formatDuration against tables of seconds and expected text: each value truncates toward
 * zero to whole seconds, then prints as seconds alone below a minute, minutes with two-digit
 * seconds below an hour, and hours with two-digit minutes and seconds from an hour up, with no
 * upper limit on the hours.
 */
#include "QuorvelApp/shell/FormatDuration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using quorvel::formatDuration;

TEST(FormatDuration, WholeSecondsInThreeForms) {
    const struct {
        double seconds;
        const char* text;
    } table[] = {
        {0, "0s"},          {59.9, "59s"},          {60, "1m 00s"},           {61.5, "1m 01s"},
        {3599, "59m 59s"},  {3600, "1h 00m 00s"},   {3661, "1h 01m 01s"},     {360000, "100h 00m 00s"},
        {0.999, "0s"},      {125.7, "2m 05s"},      {86400 * 400.0, "9600h 00m 00s"},
    };
    for (auto row : table) EXPECT_EQ(formatDuration(row.seconds), row.text) << row.seconds;
}

// A negative value keeps its sign in front of its magnitude's form, NaN gives 0s, and infinities
// or values past the 64-bit range clamp to 9223372036854775807 seconds, which is 2562047788015215
// h, 30 min and 7 s.
TEST(FormatDuration, UnusableInputsStillGiveAText) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        const char* text;
    } table[] = {
        {-0.5, "0s"},  // truncates toward zero
        {-61, "-1m 01s"},
        {std::nan(""), "0s"},
        {inf, "2562047788015215h 30m 07s"},  // clamped to the largest 64-bit count
        {-inf, "-2562047788015215h 30m 07s"},
        {1e300, "2562047788015215h 30m 07s"},
        {9223372036854775808.0, "2562047788015215h 30m 07s"},
    };
    for (auto row : table) EXPECT_EQ(formatDuration(row.seconds), row.text) << row.seconds;
}
