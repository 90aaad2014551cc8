/*
 * Tests MouthState: the ratio of outer-lip height to corner distance, an average that moves
 * halfway to each new ratio, and the opened and closed hysteresis applied to that average. A
 * helper builds lip regions with a chosen width and height. The tests check the averaging steps,
 * unusable input, the ratio geometry and both threshold edges.
 */
#include "QuorvelApp/gestures/MouthState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quorvel;

namespace {
// Twelve outer-lip points with the given width (p0–p6) and height (p3–p9).
FaceLandmarks2D lips(double width, double height, std::size_t count = 12) {
    FaceLandmarkRegion2D region;
    region.pointCount = count;
    region.normalizedPoints.resize(count, Point{0.5, 0.5});
    // The corner and middle points are set only when index 9 exists; a shorter region keeps every
    // point at the centre.
    if (count > 9) {
        region.normalizedPoints[0] = {0.5 - width / 2, 0.5};
        region.normalizedPoints[6] = {0.5 + width / 2, 0.5};
        region.normalizedPoints[3] = {0.5, 0.5 + height / 2};
        region.normalizedPoints[9] = {0.5, 0.5 - height / 2};
    }
    return FaceLandmarks2D{region};
}
} // namespace

TEST(MouthState, OpensOnTheThirdStepAndClosesOnTheFirstZero) {
    MouthState state;
    // With a ratio of 1, each update halves the gap: 0 goes to 0.5, then 0.75, then 0.875. Only
    // the third is above 0.75. A ratio of 0 then gives 0.4375, which is below 0.65.
    const double expected[] = {0.5, 0.75, 0.875};
    const Mouth states[] = {Mouth::closed, Mouth::closed, Mouth::opened};  // 0.75 is not above 0.75
    for (int i = 0; i < 3; ++i) {
        state.update(lips(0.4, 0.4));
        EXPECT_DOUBLE_EQ(state.mouthAvg, expected[i]);
        EXPECT_EQ(state.current, states[i]);
    }
    state.update(lips(0.4, 0.0));
    EXPECT_DOUBLE_EQ(state.mouthAvg, 0.4375);
    EXPECT_EQ(state.current, Mouth::closed);
}

TEST(MouthState, UnusableRegionsGiveRatioZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    FaceLandmarks2D nanCorners = lips(0.4, 0.4);
    nanCorners.outerLips->normalizedPoints[0].x = nan;
    const struct {
        const char* name;
        FaceLandmarks2D landmarks;
    } cases[] = {
        {"nine points", lips(0.4, 0.4, 9)},
        {"no region", FaceLandmarks2D{}},
        {"coincident corners", lips(0.0, 0.4)},
        {"NaN corner", nanCorners},
    };
    // Each unusable region counts as ratio 0, so an average of 0.8 falls to 0.4 and an opened
    // mouth closes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MouthState::ratio(c.landmarks), 0.0);
        MouthState state;
        state.mouthAvg = 0.8;
        state.current = Mouth::opened;
        state.update(c.landmarks);
        EXPECT_DOUBLE_EQ(state.mouthAvg, 0.4);  // pulled halfway to 0
        EXPECT_EQ(state.current, Mouth::closed);
    }
}

TEST(MouthState, RatioIsHeightOverWidthWithoutCorrection) {
    auto tilted = lips(0.4, 0.2);
    // Corners at (0.3, 0.5) and (0.6, 0.9) are 0.5 apart, so a height of 0.2 gives 0.4. The ratio
    // uses the straight-line distance, not the horizontal gap.
    tilted.outerLips->normalizedPoints[6] = {0.3 + 0.3, 0.5 + 0.4};  // corner distance from (0.3,0.5): 0.5
    EXPECT_DOUBLE_EQ(MouthState::ratio(tilted), 0.2 / 0.5);
    auto extra = lips(0.5, 0.25);
    extra.outerLips->normalizedPoints[10] = {100, 100};  // points past 9 are never read
    EXPECT_DOUBLE_EQ(MouthState::ratio(extra), 0.5);
}

TEST(MouthState, HoldsBetweenTheThresholdsBothEndsIncluded) {
    struct Case {
        Mouth current;
        double average;
        Mouth after;
    } cases[] = {
        {Mouth::opened, 0.65, Mouth::opened}, {Mouth::opened, 0.6499, Mouth::closed},
        {Mouth::closed, 0.75, Mouth::closed}, {Mouth::closed, 0.7501, Mouth::opened},
        {Mouth::opened, 0.75, Mouth::opened}, {Mouth::closed, 0.65, Mouth::closed},
    };
    // The mouth opens only above 0.75 and closes only below 0.65. At either threshold, or between
    // them, the current state is kept.
    for (const auto& c : cases) EXPECT_EQ(MouthState::transition(c.current, c.average), c.after) << c.average;
}
