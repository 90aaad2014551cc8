#pragma once
// Many whole-program starts on one camera, a batch at a time, each program on an X server of its own (one
// program runs per display). A start counts when frames are analysed within a minute and then keep coming:
// from the second after the first frame (while a batch starts at once) to the eleventh, never more than
// `gapLimitMs` apart, with no camera line and no early end. Gaps over half a second are counted and printed:
// they are a figure of the machine's load (ten programs and the camera on a machine running other work), not
// a fault, and a stalled camera never meets the limit.
#include "camera/ProgramLines.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

// Xlib last: its macros (Status, Bool) clash with Qt's headers.
#include "x11/PrivateXServer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ManyStarts {
    int starts;
    int batch;
    long long gapLimitMs;
    const char* camera;  // for the figures printed
};

// `start(display)` starts the program on that X server.
inline void expectEveryStartKeepsDelivering(const ManyStarts& plan,
                                            const std::function<std::unique_ptr<ChildProcess>(const std::string&)>& start) {
    constexpr long long settleMs = 1000, watchMs = 11000;
    long long worstGap = 0;
    constexpr long long reportedGapMs = 500;
    int gapsOverLimit = 0, gapsOverReported = 0, ended = 0;
    double fewestPerSecond = 1e9, mostPerSecond = 0;
    std::vector<std::unique_ptr<PrivateXServer>> servers;
    for (int i = 0; i < plan.batch; ++i) {
        servers.push_back(std::make_unique<PrivateXServer>());
        ASSERT_TRUE(servers.back()->running()) << "Xvfb did not start";
    }
    for (int first = 0; first < plan.starts; first += plan.batch) {
        std::vector<std::unique_ptr<ChildProcess>> runs;
        for (int i = 0; i < plan.batch; ++i) runs.push_back(start(servers[std::size_t(i)]->name()));
        // Until each run has been watched long enough after its first analysed frame (or a minute has passed).
        QElapsedTimer clock;
        clock.start();
        auto done = [&](ChildProcess& run) {
            const auto times = analysedTimes(run.lines());
            return run.state() == QProcess::NotRunning || (!times.empty() && times.back() - times.front() >= watchMs);
        };
        while (clock.elapsed() < 60000 + watchMs) {
            bool all = true;
            for (auto& run : runs) {
                run->waitFor("\x01", 0, 10);  // reads what has come
                all = all && done(*run);
            }
            if (all) break;
        }
        for (int i = 0; i < plan.batch; ++i) {
            ChildProcess& run = *runs[std::size_t(i)];
            const auto& lines = run.lines();
            const auto times = analysedTimes(lines);
            SCOPED_TRACE("start " + std::to_string(first + i + 1));
            if (run.state() == QProcess::NotRunning) ++ended;
            EXPECT_EQ(run.state(), QProcess::Running) << "the program ended\n" << join(lines);
            ASSERT_FALSE(times.empty()) << "no frame analysed\n" << join(lines);
            ASSERT_GE(times.back() - times.front(), watchMs) << "frames stopped\n" << join(lines);
            long long gap = 0, previous = -1;
            int counted = 0;
            for (long long t : times) {
                const long long since = t - times.front();
                if (since < settleMs || since > watchMs) continue;
                if (previous >= 0) {
                    gap = std::max(gap, t - previous);
                    if (t - previous > plan.gapLimitMs) ++gapsOverLimit;
                    if (t - previous > reportedGapMs) ++gapsOverReported;
                }
                previous = t;
                ++counted;
            }
            EXPECT_LE(gap, plan.gapLimitMs) << join(lines);
            worstGap = std::max(worstGap, gap);
            const double perSecond = counted * 1000.0 / double(watchMs - settleMs);
            fewestPerSecond = std::min(fewestPerSecond, perSecond);
            mostPerSecond = std::max(mostPerSecond, perSecond);
            EXPECT_EQ(countStarting(lines, "QuorvelApp: camera"), 0) << join(lines);
        }
    }
    std::printf("%d starts on the %s, %d at a time: %d ended early; longest gap between analysed frames %lld ms, "
                "%d gaps over %lld ms, %d over %lld ms; frames analysed per second %.1f to %.1f\n",
                plan.starts, plan.camera, plan.batch, ended, worstGap, gapsOverReported, reportedGapMs, gapsOverLimit,
                plan.gapLimitMs, fewestPerSecond, mostPerSecond);
}

} // namespace quorvel::testing
