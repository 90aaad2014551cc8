// The face mesh's custom operators as OpenCV dnn layers. Each follows the published semantics of the
// operator of the same name in the model file (version 2):
//   Landmarks2TransformMatrix: from landmarks [1, N, 3], an affine 4x4 (row-major) that maps a
//     output_width x output_height grid onto the rotated box around a subset of landmarks, rotated so that
//     the line between two landmarks is level, the box grown by scale_x / scale_y.
//   TransformTensorBilinear: samples an NCHW feature map through such a matrix (pixel centres aligned,
//     bilinear, zero outside).
//   TransformLandmarks: maps [1, N, 2] points through such a matrix.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace facelandmarker {

// Registers the layer types with OpenCV's layer factory (once per process).
void registerCustomLayers();

inline constexpr const char* kLandmarksToMatrixLayer = "QvLandmarks2TransformMatrix";
inline constexpr const char* kTransformTensorLayer = "QvTransformTensorBilinear";
inline constexpr const char* kTransformLandmarksLayer = "QvTransformLandmarks";
inline constexpr const char* kConstMulLayer = "QvConstMul";
// Zero padding of the two spatial axes of an NCHW tensor (params "pads": top, bottom, left, right); a
// plain row copy, several times faster than the generic Padding layer on these small tensors.
inline constexpr const char* kSpatialPadLayer = "QvSpatialPad";

// The operators' arithmetic, shared by the layers and usable on plain arrays.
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
// NCHW input [C, H, W] -> NCHW output [C, outH, outW].
void transformTensorBilinear(const float* input, int channels, int height, int width, const float m[16],
                             float* output, int outHeight, int outWidth);
void transformLandmarks(const float* points, int count, const float m[16], float* out);

} // namespace facelandmarker
