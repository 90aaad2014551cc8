// The arithmetic of the face mesh's three custom operators (version 2), on plain float arrays. Each
// follows the published semantics of the operator of the same name in the model file:
//   Landmarks2TransformMatrix: from landmarks [1, N, 3], an affine 4x4 (row-major) that maps a
//     output_width x output_height grid onto the rotated box around a subset of landmarks, rotated so that
//     the line between two landmarks is level, the box grown by scale_x / scale_y.
//   TransformTensorBilinear: samples an NHWC feature map through such a matrix (pixel centres aligned,
//     bilinear, zero outside).
//   TransformLandmarks: maps [1, N, 2] points through such a matrix.
#pragma once

#include <vector>

namespace facelandmarker {

struct MatrixFromLandmarksParams {
    std::vector<int> subset;
    int leftIndex = 0;
    int rightIndex = 0;
    float targetRotation = 0;
    int outputWidth = 0;
    int outputHeight = 0;
    float scaleX = 1;
    float scaleY = 1;
};
void matrixFromLandmarks(const MatrixFromLandmarksParams& p, const float* landmarks, int count, float out[16]);
// NHWC input [H, W, C] -> NHWC output [outH, outW, C].
void transformTensorBilinear(const float* input, int height, int width, int channels, const float m[16],
                             float* output, int outHeight, int outWidth);
void transformLandmarks(const float* points, int count, const float m[16], float* out);

} // namespace facelandmarker
