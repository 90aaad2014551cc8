/*
 * Checks that each set notifies ObjectWillChange subscribers while get() still returns the old
 * value, and that an unsubscribed token hears nothing more.
 */
#include "QuorvelApp/platform/Observable.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(Published, ObserversHearBeforeTheValueChanges) {
    ObjectWillChange willChange;
    Published<int> count(willChange, 0);
    std::vector<int> seenBefore;
    auto token = willChange.subscribe([&] { seenBefore.push_back(count.get()); });
    count.set(1);
    count.set(5);
    EXPECT_EQ(seenBefore, (std::vector<int>{0, 1}));
    EXPECT_EQ(count.get(), 5);
    // After this, set(6) must add nothing to seenBefore.
    willChange.unsubscribe(token);
    count.set(6);
    EXPECT_EQ(seenBefore.size(), 2u);
}
