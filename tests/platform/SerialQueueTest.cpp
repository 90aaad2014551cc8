#include "QuorvelApp/platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorvel;

TEST(SerialQueue, RunsAsyncWorkInOrderOnItsOwnThread) {
    SerialQueue queue("test.order");
    std::vector<int> order;
    std::atomic<bool> wrongThread = false;
    for (int i = 0; i < 100; ++i)
        queue.async([&, i] {
            if (!queue.isCurrent()) wrongThread = true;
            order.push_back(i);
        });
    queue.sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(wrongThread);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncWaitsForEverythingQueuedBeforeIt) {
    SerialQueue queue("test.sync");
    std::atomic<int> done = 0;
    queue.async([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = 1;
    });
    bool ranOnQueue = false;
    int seen = -1;
    queue.sync([&] {
        ranOnQueue = queue.isCurrent();
        seen = done;
    });
    EXPECT_TRUE(ranOnQueue);
    EXPECT_EQ(seen, 1);
}

TEST(SerialQueue, DestructionFinishesQueuedWork) {
    std::atomic<int> ran = 0;
    {
        SerialQueue queue("test.drain");
        for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran, 10);
}

TEST(SerialQueue, CanBeDestroyedFromItsOwnWork) {
    auto queue = std::make_shared<SerialQueue>("test.self");
    std::atomic<bool> finished = false;
    auto* raw = queue.get();
    raw->async([q = std::move(queue), &finished]() mutable {
        q.reset();  // last owner: the queue ends on its own thread without deadlock
        finished = true;
    });
    for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(finished);
}

TEST(GlobalQueue, RunsWorkOffTheCallingThread) {
    std::atomic<bool> ran = false;
    std::thread::id caller = std::this_thread::get_id(), worker;
    std::mutex m;
    globalQueue::async(QoS::userInitiated, [&] {
        std::lock_guard lock(m);
        worker = std::this_thread::get_id();
        ran = true;
    });
    for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(m);
    EXPECT_TRUE(ran);
    EXPECT_NE(worker, caller);
}
