/*
 * Holds the arithmetic of three operators as plain array functions. matrixFromLandmarks builds a
 * 4x4 affine matrix mapping an output grid onto the levelled box around a subset of landmarks.
 * transformTensorBilinear samples a feature map through such a matrix, and transformLandmarks maps
 * 2D points through it.
 */
#include "CustomOperators.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace facelandmarker {

void matrixFromLandmarks(const MatrixFromLandmarksParams& p, const float* lm, int count, float out[16]) {
    // An out-of-range index reads as 0, so it contributes the point (0, 0).
    auto at = [&](int i, int k) { return (i >= 0 && i < count) ? lm[i * 3 + k] : 0.f; };
    const float rotation =
        p.targetRotation - std::atan2(at(p.rightIndex, 1) - at(p.leftIndex, 1), at(p.rightIndex, 0) - at(p.leftIndex, 0));
    const float c = std::cos(rotation), s = std::sin(rotation);
    // Box of the subset in the levelled frame.
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool first = true;
    for (int i : p.subset) {
        const float x = at(i, 0), y = at(i, 1);
        const float rx = c * x - s * y, ry = s * x + c * y;
        if (first) {
            minX = maxX = rx;
            minY = maxY = ry;
            first = false;
        }
        minX = std::min(minX, rx);
        maxX = std::max(maxX, rx);
        minY = std::min(minY, ry);
        maxY = std::max(maxY, ry);
    }
    const float midX = (minX + maxX) / 2, midY = (minY + maxY) / 2;
    // Box centre back in the landmark frame (inverse rotation).
    const float cx = c * midX + s * midY, cy = -s * midX + c * midY;
    // With a box 120 high, scaleY 1.5 and outputHeight 160, sy = 180 / 160 = 1.125 input units per
    // output pixel.
    const float sx = p.scaleX * (maxX - minX) / p.outputWidth;
    const float sy = p.scaleY * (maxY - minY) / p.outputHeight;
    // M = T(centre) * R(-rotation) * S(sx, sy) * T(-outW/2, -outH/2), as a row-major 4x4.
    const float a00 = c * sx, a01 = s * sy, a10 = -s * sx, a11 = c * sy;
    const float tx = -p.outputWidth / 2.f, ty = -p.outputHeight / 2.f;
    const float m[16] = {a00, a01, 0, a00 * tx + a01 * ty + cx,
                         a10, a11, 0, a10 * tx + a11 * ty + cy,
                         0,   0,   1, 0,
                         0,   0,   0, 1};
    std::copy(m, m + 16, out);
}

// Interleaved layout: row-major height x width pixels with the channels of each pixel adjacent.
// Output has the same layout at outHeight x outWidth.
void transformTensorBilinear(const float* input, int height, int width, int channels, const float m[16],
                             float* output, int outHeight, int outWidth) {
    // Sample at pixel centres: shift by half a pixel on both sides of the mapping.
    const float x0 = m[0], x1 = m[1], x3 = m[3] + m[0] * 0.5f + m[1] * 0.5f - 0.5f;
    const float y0 = m[4], y1 = m[5], y3 = m[7] + m[4] * 0.5f + m[5] * 0.5f - 0.5f;
    // Stride in floats between vertically adjacent pixels.
    const std::size_t row = static_cast<std::size_t>(width) * channels;
    for (int oy = 0; oy < outHeight; ++oy) {
        for (int ox = 0; ox < outWidth; ++ox) {
            const float tx = x0 * ox + x1 * oy + x3;
            const float ty = y0 * ox + y1 * oy + y3;
            float* out = output + (static_cast<std::size_t>(oy) * outWidth + ox) * channels;
            // Coordinates outside the input write zeros for every channel.
            if (!(tx >= 0 && tx <= width - 1 && ty >= 0 && ty <= height - 1)) { // NaN included
                std::fill(out, out + channels, 0.f);
                continue;
            }
            const int fx = static_cast<int>(std::floor(tx)), fy = static_cast<int>(std::floor(ty));
            const float rx = tx - fx, ry = ty - fy;
            const bool hasRight = fx + 1 < width, hasBelow = fy + 1 < height;
            // A neighbour past the last column or row is left null and reads as 0. At such an edge
            // the fraction toward it is 0, so it has no weight.
            const float* p11 = input + static_cast<std::size_t>(fy) * row + static_cast<std::size_t>(fx) * channels;
            const float* p21 = hasRight ? p11 + channels : nullptr;
            const float* p12 = hasBelow ? p11 + row : nullptr;
            const float* p22 = hasRight && hasBelow ? p11 + row + channels : nullptr;
            for (int ch = 0; ch < channels; ++ch) {
                const float q11 = p11[ch];
                const float q21 = p21 ? p21[ch] : 0.f;
                const float q12 = p12 ? p12[ch] : 0.f;
                const float q22 = p22 ? p22[ch] : 0.f;
                const float upper = (1 - rx) * q11 + rx * q21;
                const float lower = (1 - rx) * q12 + rx * q22;
                out[ch] = ry * lower + (1 - ry) * upper;
            }
        }
    }
}

// Uses rows 0 and 1 of m on interleaved x, y pairs. Reading both before writing lets out alias
// points.
void transformLandmarks(const float* points, int count, const float m[16], float* out) {
    for (int i = 0; i < count; ++i) {
        const float x = points[2 * i], y = points[2 * i + 1];
        out[2 * i] = m[0] * x + m[1] * y + m[3];
        out[2 * i + 1] = m[4] * x + m[5] * y + m[7];
    }
}

} // namespace facelandmarker
