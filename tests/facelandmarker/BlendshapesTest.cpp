// Blink scores from eye contours: which eye is which, and the mapping of eye opening into [0, 1].
#include "Blendshapes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace facelandmarker;

// A face whose eyes are 40 px wide in a 400x400 image, opened to the given fraction of their width.
MeshFace faceWithEyes(float leftOpening, float rightOpening) {
    MeshFace f;
    f.points.assign(478, {0.5f, 0.5f, 0.f});
    auto eye = [&](int corner0, int corner1, const int upper[3], const int lower[3], float cx, float opening) {
        const float half = 20.f / 400, lid = opening * 40.f / 2 / 400;
        f.points[corner0] = {cx - half, 0.4f, 0};
        f.points[corner1] = {cx + half, 0.4f, 0};
        for (int k = 0; k < 3; ++k) {
            const float x = cx + (k - 1) * half / 2;
            f.points[upper[k]] = {x, 0.4f - lid, 0};
            f.points[lower[k]] = {x, 0.4f + lid, 0};
        }
    };
    // The subject's left eye is on the right of an unmirrored image.
    const int leftUpper[] = {385, 386, 387}, leftLower[] = {380, 374, 373};
    const int rightUpper[] = {158, 159, 160}, rightLower[] = {153, 145, 144};
    eye(362, 263, leftUpper, leftLower, 0.62f, leftOpening);
    eye(133, 33, rightUpper, rightLower, 0.38f, rightOpening);
    return f;
}

float score(const std::vector<BlendshapeScore>& scores, const std::string& name) {
    for (const auto& s : scores)
        if (s.name == name) return s.score;
    ADD_FAILURE() << name << " missing";
    return -1;
}

TEST(Blendshapes, LeftIsTheSubjectsLeftEye) {
    const auto leftShut = estimateBlendshapes(faceWithEyes(0.05f, 0.35f), 400, 400);
    EXPECT_FLOAT_EQ(score(leftShut, "eyeBlinkLeft"), blinkScore(0.f));
    EXPECT_EQ(score(leftShut, "eyeBlinkRight"), 0.f);
    const auto rightShut = estimateBlendshapes(faceWithEyes(0.35f, 0.05f), 400, 400);
    EXPECT_EQ(score(rightShut, "eyeBlinkLeft"), 0.f);
    EXPECT_FLOAT_EQ(score(rightShut, "eyeBlinkRight"), blinkScore(0.f));
    ASSERT_EQ(rightShut.size(), 2u);
    EXPECT_EQ(rightShut[0].index, 9);
    EXPECT_EQ(rightShut[1].index, 10);
}

TEST(Blendshapes, OpeningIsMeasuredAgainstEyeWidth) {
    EXPECT_NEAR(eyeOpening(faceWithEyes(0.3f, 0.2f), 400, 400, true), 0.3f, 1e-5f);
    EXPECT_NEAR(eyeOpening(faceWithEyes(0.3f, 0.2f), 400, 400, false), 0.2f, 1e-5f);
    // A non-square image: distances are taken in pixels, not in normalised units.
    MeshFace wide = faceWithEyes(0.3f, 0.3f);
    for (auto& p : wide.points) p[0] = 0.5f + (p[0] - 0.5f) / 2; // the same face in an image twice as wide
    EXPECT_NEAR(eyeOpening(wide, 800, 400, true), 0.3f, 1e-5f);
}

TEST(Blendshapes, ScoreFallsAsTheEyeOpens) {
    EXPECT_FLOAT_EQ(blinkScore(0.f), 0.6f);
    EXPECT_FLOAT_EQ(blinkScore(0.18f), 0.6f);
    EXPECT_NEAR(blinkScore(0.215f), 0.3f, 1e-5f);
    // One shut eye beside an open or slightly narrowed one stays under the both-eyes limit of 0.8 that
    // the gesture logic applies to the sum; two shut eyes reach it.
    EXPECT_LT(blinkScore(0.f) + blinkScore(0.3f), 0.8f);
    EXPECT_LT(blinkScore(0.f) + blinkScore(0.23f), 0.8f);
    EXPECT_GE(blinkScore(0.f) + blinkScore(0.f), 0.8f);
    EXPECT_EQ(blinkScore(0.25f), 0.f);
    EXPECT_EQ(blinkScore(0.5f), 0.f);
    float previous = 2;
    for (float o = 0; o < 0.4f; o += 0.01f) {
        EXPECT_LE(blinkScore(o), previous);
        previous = blinkScore(o);
    }
}

TEST(Blendshapes, DegenerateEyeGivesClosedNotNaN) {
    MeshFace f = faceWithEyes(0.3f, 0.3f);
    f.points[263] = f.points[362]; // zero eye width
    const float s = score(estimateBlendshapes(f, 400, 400), "eyeBlinkLeft");
    EXPECT_FALSE(std::isnan(s));
    EXPECT_TRUE(estimateBlendshapes(MeshFace{}, 400, 400).empty());
}

} // namespace
