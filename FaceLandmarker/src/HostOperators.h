// Operators of the face models run in our own code rather than as oneDNN primitives, on NHWC floats:
// oneDNN's max pooling and PReLU are several times slower than a plain loop on these shapes (few channels,
// not a multiple of the vector width), and a residual connection whose shortcut is zero-padded to more
// channels would take oneDNN three passes (pad, add, activation) where one does. All sit on the largest
// tensors of the networks.
#pragma once

#include <cstddef>

namespace facelandmarker {

struct PoolShape {
    int inHeight = 0, inWidth = 0, channels = 0;
    int outHeight = 0, outWidth = 0;
    int kernelHeight = 0, kernelWidth = 0, strideHeight = 1, strideWidth = 1;
};

// Maximum over each window (no padding: every window lies inside the input), then clamped to [lo, hi].
void maxPool(const PoolShape& shape, const float* in, float lo, float hi, float* out);

// Negative values times their channel's slope; `out` may be `in`.
void prelu(const float* in, std::size_t pixels, int channels, const float* slopes, float* out);

struct PaddedAddShape {
    std::size_t pixels = 0;   // every position of the tensors
    int channels = 0;         // of the branch and the result
    int shortcutChannels = 0; // of the shortcut, at most `channels`
};

// out = activation(branch + shortcut zero-padded to the branch's channels): clamped to [lo, hi], then,
// with slopes, negative values times their channel's slope.
void paddedAdd(const PaddedAddShape& shape, const float* branch, const float* shortcut, float lo, float hi,
               const float* slopes, float* out);

} // namespace facelandmarker
