#include "QuorvelApp/gestures/WinkState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

using namespace quorvel;
using Scores = std::map<std::string, float>;

namespace {
// Steps the machine with the same scores until `current` changes or `limit` steps pass; returns the step
// number (1-based) of the change, or 0.
int stepsUntilChange(WinkState& state, const Scores& scores, int limit = 100) {
    const Wink start = state.current;
    for (int i = 1; i <= limit; ++i) {
        state.update(scores);
        if (state.current != start) return i;
    }
    return 0;
}
} // namespace

TEST(WinkState, LeftEyeRisesSlowlyAndStartsOnTheEighthStep) {
    WinkState state;
    const Scores closing{{"eyeBlinkLeft", 0.6f}, {"eyeBlinkRight", 0.0f}};
    const double expected[] = {0.06, 0.114, 0.1626};
    for (double e : expected) {
        state.update(closing);
        EXPECT_NEAR(state.leftWinkAvg, e, 1e-6);
    }
    for (int i = 4; i <= 7; ++i) state.update(closing);
    EXPECT_NEAR(state.leftWinkAvg, 0.313, 1e-3);
    EXPECT_EQ(state.current, Wink::none);
    state.update(closing);
    EXPECT_NEAR(state.leftWinkAvg, 0.342, 1e-3);
    EXPECT_EQ(state.current, Wink::left);
    EXPECT_EQ(state.rightWinkAvg, 0.0);

    // Opening falls by 0.6 of the gap at once and ends the wink on that same step.
    state.update(Scores{{"eyeBlinkLeft", 0.0f}, {"eyeBlinkRight", 0.0f}});
    EXPECT_NEAR(state.leftWinkAvg, 0.137, 1e-3);
    EXPECT_EQ(state.current, Wink::none);
}

TEST(WinkState, HeldScoresFromTheInitialState) {
    struct Case {
        const char* name;
        Scores scores;
        Wink expected;
        int step;  // 0: never changes
    } cases[] = {
        {"left 0.5 starts on step 10", {{"eyeBlinkLeft", 0.5f}, {"eyeBlinkRight", 0.0f}}, Wink::left, 10},
        {"right wink mirrors the left", {{"eyeBlinkLeft", 0.0f}, {"eyeBlinkRight", 0.5f}}, Wink::right, 10},
        {"one eye at 0.9 trips the both-eyes guard", {{"eyeBlinkLeft", 0.9f}, {"eyeBlinkRight", 0.0f}}, Wink::none, 0},
        {"0.4 and 0.35 stay too close", {{"eyeBlinkLeft", 0.4f}, {"eyeBlinkRight", 0.35f}}, Wink::none, 0},
        {"missing right key reads 0", {{"eyeBlinkLeft", 0.5f}}, Wink::left, 10},
        {"empty map reads 0 for both", {}, Wink::none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WinkState state;
        EXPECT_EQ(stepsUntilChange(state, c.scores), c.step);
        EXPECT_EQ(state.current, c.expected);
    }
}

TEST(WinkState, GuardLeavesEverythingUntouched) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float left, right;
    } guarded[] = {{0.9f, 0.0f}, {0.5f, 0.3f}, {nan, 0.0f}, {0.0f, nan}};
    for (auto g : guarded) {
        WinkState state;
        state.leftWinkAvg = 0.2;
        state.rightWinkAvg = 0.1;
        state.current = Wink::left;
        state.updateScores(g.left, g.right);
        if (g.left == 0.5f) {
            // 0.5f + 0.3f widened to double is just above 0.8: ended by the guard like an exact 0.8.
            ASSERT_GE(double(g.left) + double(g.right), 0.8);
        }
        EXPECT_EQ(state.current, Wink::left);
        EXPECT_EQ(state.leftWinkAvg, 0.2);
        EXPECT_EQ(state.rightWinkAvg, 0.1);
    }
}

TEST(WinkState, ThresholdsAreStrictToStartAndInclusiveToStop) {
    struct Case {
        Wink current;
        double left, right;
        Wink after;
    } cases[] = {
        {Wink::left, 0.25, 0.25, Wink::none},   // both exactly at the stop threshold end the wink
        {Wink::left, 0.25, 0.2500001, Wink::left},  // the other eye still above keeps the side
        {Wink::right, 0.1, 0.2, Wink::none},
        {Wink::none, 0.32, 0.0, Wink::none},    // exactly 0.32 does not start
        {Wink::none, 0.0, 0.32, Wink::none},
        {Wink::none, 0.4, 0.4 - 0.09, Wink::none},  // a difference at the margin (0.0899999…) does not start
        {Wink::none, 0.4, 0.3099, Wink::left},
        {Wink::none, 0.34, 0.25, Wink::left},  // 0.34 − 0.25 is 0.09000000000000002 in doubles: above
        {Wink::none, 0.0, 0.33, Wink::right},
        {Wink::none, 0.5, 0.5, Wink::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WinkState::transition(c.current, c.left, c.right), c.after) << c.left << " " << c.right;
}

TEST(WinkState, AWinkKeepsItsSideUntilBothEyesOpenAndEndingStartsNothing) {
    WinkState state;
    state.current = Wink::left;
    state.leftWinkAvg = 0.4;
    state.rightWinkAvg = 0.0;
    // The right eye closes while the left half opens: still a left wink.
    for (int i = 0; i < 30; ++i) state.updateScores(0.3f, 0.45f);
    EXPECT_GT(state.rightWinkAvg, state.leftWinkAvg);
    EXPECT_EQ(state.current, Wink::left);
    // A step that ends a wink cannot start the other one, even when its averages would.
    state.current = Wink::left;
    state.leftWinkAvg = 0.26;
    state.rightWinkAvg = 0.0;
    state.updateScores(0.0f, 0.0f);
    EXPECT_EQ(state.current, Wink::none);
}

TEST(WinkState, EachEyeUsesItsOwnFactor) {
    WinkState state;
    state.leftWinkAvg = 0.5;
    state.rightWinkAvg = 0.1;
    state.updateScores(0.2f, 0.3f);  // left falls (0.6), right rises (0.1)
    EXPECT_NEAR(state.leftWinkAvg, 0.2 * 0.6 + 0.5 * 0.4, 1e-7);
    EXPECT_NEAR(state.rightWinkAvg, double(0.3f) * 0.1 + 0.1 * 0.9, 1e-12);
}
