#include "Blendshapes.h"

#include <algorithm>
#include <cmath>

namespace facelandmarker {

namespace {

// Mesh indices: corners, then upper and lower lid points facing each other.
struct EyeContour {
    int corner0, corner1;
    int upper[3];
    int lower[3];
};
constexpr EyeContour kSubjectLeftEye{362, 263, {385, 386, 387}, {380, 374, 373}};
constexpr EyeContour kSubjectRightEye{133, 33, {158, 159, 160}, {153, 145, 144}};

// Opening at which an eye counts as fully open and as fully shut (see docs/face-landmarker.md).
constexpr float kOpenReference = 0.25f;
constexpr float kClosedReference = 0.18f;
// Score of a fully shut eye. Gesture logic reads two scores summing to 0.8 or more as both eyes shut (a
// blink, ignored), so a shut eye must stay well below 0.8 for a wink to count even when the open eye is
// narrowed a little (up to 0.2); two shut eyes (1.2) still read as a blink, and a shut eye stays far
// above the 0.32 at which a wink starts.
constexpr float kClosedScore = 0.6f;

} // namespace

float eyeOpening(const MeshFace& face, int width, int height, bool subjectLeft) {
    const EyeContour& e = subjectLeft ? kSubjectLeftEye : kSubjectRightEye;
    auto dist = [&](int a, int b) {
        const float dx = (face.points[a][0] - face.points[b][0]) * width;
        const float dy = (face.points[a][1] - face.points[b][1]) * height;
        return std::sqrt(dx * dx + dy * dy);
    };
    const float across = dist(e.corner0, e.corner1);
    if (!(across > 0)) return 0;
    float lids = 0;
    for (int k = 0; k < 3; ++k) lids += dist(e.upper[k], e.lower[k]);
    return lids / 3 / across;
}

float blinkScore(float opening) {
    const float t = (kOpenReference - opening) / (kOpenReference - kClosedReference);
    return kClosedScore * std::clamp(t, 0.f, 1.f);
}

std::vector<BlendshapeScore> estimateBlendshapes(const MeshFace& face, int width, int height) {
    if (face.points.size() < 478) return {};
    return {{9, "eyeBlinkLeft", blinkScore(eyeOpening(face, width, height, true))},
            {10, "eyeBlinkRight", blinkScore(eyeOpening(face, width, height, false))}};
}

} // namespace facelandmarker
