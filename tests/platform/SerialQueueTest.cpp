#include "QuorvelApp/platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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
    for (int i = 0; i < 50; ++i) {
        auto queue = std::make_shared<SerialQueue>("test.self");
        auto* raw = queue.get();
        // Shared with the item: the detached queue thread may still be inside set_value when the test ends.
        auto destroyed = std::make_shared<std::promise<void>>();
        auto destroyedFuture = destroyed->get_future();
        // The caller still holds only a raw pointer while the queue may already be gone: async must not
        // touch the queue once its item can run.
        raw->async([q = std::move(queue), destroyed]() mutable {
            q.reset();  // last owner: the queue ends on its own thread without deadlock
            destroyed->set_value();
        });
        ASSERT_EQ(destroyedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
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
    for (int i = 0; i < 60000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(m);
    EXPECT_TRUE(ran);
    EXPECT_NE(worker, caller);
}
