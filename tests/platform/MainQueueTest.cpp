/*
 * Tests ManualMainQueue, which runs nothing until the test calls drain or advance on its settable
 * clock. It also tests QtMainQueue under a real QCoreApplication event loop. The checks cover
 * order, delayed deadlines, repeating timers, and which thread counts as main.
 */
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/QtMainQueue.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace quorvel;

TEST(ManualMainQueue, RunsNothingUntilDrainedThenInOrder) {
    ManualMainQueue queue;
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    queue.async([&] {
        order.push_back(2);
        queue.async([&] { order.push_back(4); });  // queued while draining: runs in the same drain, last
    });
    queue.async([&] { order.push_back(3); });
    EXPECT_TRUE(order.empty());
    // drain returns how many items ran, here 4, including the one queued during the drain.
    EXPECT_EQ(queue.drain(), 4);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ManualMainQueue, DelayedWorkRunsAtItsDeadlineWithTheClockThere) {
    // The clock starts at 100.0, so deadlines are checked as absolute times.
    ManualMainQueue queue(100.0);
    std::vector<double> ranAt;
    queue.asyncAfter(0.6, [&] { ranAt.push_back(queue.now()); });
    queue.asyncAfter(0.2, [&] { ranAt.push_back(queue.now()); });
    // Only the 0.2 item is due within 0.5. It runs with now() at its deadline, 100.2, even though
    // it was queued second, and afterwards the clock stands at 100.5.
    queue.advance(0.5);
    ASSERT_EQ(ranAt.size(), 1u);
    EXPECT_DOUBLE_EQ(ranAt[0], 100.2);
    EXPECT_DOUBLE_EQ(queue.now(), 100.5);
    queue.advance(0.1);
    ASSERT_EQ(ranAt.size(), 2u);
    EXPECT_DOUBLE_EQ(ranAt[1], 100.6);
}

TEST(ManualMainQueue, RepeatingTimerTicksUntilInvalidated) {
    ManualMainQueue queue(0.0);
    int ticks = 0;
    auto timer = queue.scheduleRepeating(0.25, [&] { ++ticks; });
    // A 0.25 period over 1.0 ticks at 0.25, 0.5, 0.75 and 1.0, four times in all.
    queue.advance(1.0);
    EXPECT_EQ(ticks, 4);
    timer->invalidate();
    queue.advance(1.0);
    EXPECT_EQ(ticks, 4);
    // After invalidation the timer no longer reschedules, so nothing is left pending.
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(ManualMainQueue, SubmissionsFromOtherThreadsAreQueued) {
    ManualMainQueue queue;
    bool onMain = false;
    std::thread([&] {
        EXPECT_FALSE(queue.isMainThread());
        queue.async([&] { onMain = queue.isMainThread(); });
    }).join();
    // The item queued from the other thread runs here, where isMainThread is true, while the other
    // thread saw false.
    queue.drain();
    EXPECT_TRUE(onMain);
}

TEST(QtMainQueue, KeepsFifoOrderAcrossThreadsAndRunsDelayedWork) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    // The queue needs a running Qt loop; argc and argv must outlive the application object.
    QCoreApplication app(argc, argv);
    QtMainQueue queue;
    std::vector<int> order;
    std::thread([&] {
        for (int i = 0; i < 50; ++i) queue.async([&, i] { order.push_back(i); });
    }).join();
    bool delayedOnMain = false;
    queue.asyncAfter(0.05, [&] {
        delayedOnMain = queue.isMainThread();
        app.quit();
    });
    // A 5-second fallback quit keeps a broken queue from hanging the test.
    QTimer::singleShot(5000, &app, [&] { app.quit(); });
    app.exec();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(delayedOnMain);
}
