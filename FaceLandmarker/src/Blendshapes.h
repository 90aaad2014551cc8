// The blendshape scores this library estimates, from the refined 478-point mesh. Only eye blinks: each
// eye's opening (mean lid distance over eye width, from the attention model's refined eye contours) is
// compared with an open-eye reference and mapped into [0, 1], open eyes low, closed eyes high.
#pragma once

#include "face_mesh.h"

#include <string>
#include <vector>

namespace facelandmarker {

struct BlendshapeScore {
    int index;         // MediaPipe's category index
    std::string name;  // MediaPipe's category name
    float score;
};

// Eye opening of one eye: mean of three lid distances divided by the corner distance, in pixels.
// subjectLeft selects the subject's left eye (on the right of an unmirrored image).
float eyeOpening(const MeshFace& face, int width, int height, bool subjectLeft);

// Blink score for an eye opening: 0 at or above the open-eye reference, 1 at or below the closed one.
float blinkScore(float opening);

// "eyeBlinkLeft" (9) and "eyeBlinkRight" (10); Left is the subject's left eye.
std::vector<BlendshapeScore> estimateBlendshapes(const MeshFace& face, int width, int height);

} // namespace facelandmarker
