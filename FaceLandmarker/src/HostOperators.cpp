/*
 * Host kernels for NHWC float buffers, with channels innermost and contiguous: max pooling with a
 * clamp, per-channel PReLU, and an add whose shortcut may have fewer channels than the branch,
 * followed by a clamp and an optional PReLU. Each kernel walks the pixels in order, handles
 * channels four at a time through Vec loads and stores, and finishes the leftover channels with
 * the same scalar arithmetic. Activation holds the clamp bounds and optional slopes that maxPool
 * and paddedAdd apply.
 */
#include "HostOperators.h"

#include <algorithm>
#include <cstring>

namespace facelandmarker {

namespace {

// Four floats at a time with GCC's vector extension (one SSE register on any x86-64); the arithmetic is
// the scalar one.
using Vec = float __attribute__((vector_size(16)));
constexpr int kLanes = 4;

// memcpy lets a load start at any float offset, with no 16-byte alignment required.
Vec load(const float* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store(float* p, Vec v) { std::memcpy(p, &v, sizeof v); }

// Clamps to [lo, hi], then, when slopes is non-null, multiplies negative values by the slope of
// channel c; the vector form reads slopes c to c+3.
struct Activation {
    float lo, hi;
    const float* slopes;

    float operator()(float v, std::size_t c) const {
        v = v < lo ? lo : v;
        v = v > hi ? hi : v;
        return slopes && v < 0 ? v * slopes[c] : v;
    }
    Vec operator()(Vec v, std::size_t c) const {
        // Adding a scalar to a zero Vec broadcasts it to all four lanes.
        const Vec low = Vec{} + lo, high = Vec{} + hi, zero = {};
        v = v < low ? low : v;
        v = v > high ? high : v;
        return slopes ? (v < zero ? v * load(slopes + c) : v) : v;
    }
};

} // namespace

void maxPool(const PoolShape& s, const float* in, float lo, float hi, float* out) {
    const std::size_t c = static_cast<std::size_t>(s.channels);
    const Activation clamp{lo, hi, nullptr};
    for (int y = 0; y < s.outHeight; ++y)
        for (int x = 0; x < s.outWidth; ++x) {
            float* o = out + (static_cast<std::size_t>(y) * s.outWidth + x) * c;
            auto at = [&](int dy, int dx) {
                // The window of output (y, x) starts at input row y*strideHeight and column
                // x*strideWidth; no padding is applied, so every window must lie inside the input.
                return in + (static_cast<std::size_t>(y * s.strideHeight + dy) * s.inWidth + x * s.strideWidth + dx) * c;
            };
            std::size_t k = 0;
            for (; k + kLanes <= c; k += kLanes) {
                // Seeding with the window's first element needs no minus-infinity start value.
                Vec m = load(at(0, 0) + k);
                for (int dy = 0; dy < s.kernelHeight; ++dy)
                    for (int dx = 0; dx < s.kernelWidth; ++dx) {
                        const Vec v = load(at(dy, dx) + k);
                        m = v > m ? v : m;
                    }
                store(o + k, clamp(m, k));
            }
            for (; k < c; ++k) {
                float m = at(0, 0)[k];
                for (int dy = 0; dy < s.kernelHeight; ++dy)
                    for (int dx = 0; dx < s.kernelWidth; ++dx) m = std::max(m, at(dy, dx)[k]);
                o[k] = clamp(m, k);
            }
        }
}

void prelu(const float* in, std::size_t pixels, int channels, const float* slopes, float* out) {
    const std::size_t c = static_cast<std::size_t>(channels);
    const Vec zero = {};
    for (std::size_t p = 0; p < pixels; ++p) {
        const float* i = in + p * c;
        float* o = out + p * c;
        std::size_t k = 0;
        for (; k + kLanes <= c; k += kLanes) {
            const Vec v = load(i + k);
            store(o + k, v < zero ? v * load(slopes + k) : v);
        }
        // Scalar tail: with 6 channels, channels 0-3 go through one Vec and channels 4-5 go
        // through this loop.
        for (; k < c; ++k) o[k] = i[k] < 0 ? i[k] * slopes[k] : i[k];
    }
}

void paddedAdd(const PaddedAddShape& shape, const float* branch, const float* shortcut, float lo, float hi,
               const float* slopes, float* out) {
    const Activation act{lo, hi, slopes};
    const std::size_t channels = static_cast<std::size_t>(shape.channels);
    const std::size_t narrow = static_cast<std::size_t>(shape.shortcutChannels);
    for (std::size_t p = 0; p < shape.pixels; ++p) {
        const float* a = branch + p * channels;
        const float* b = shortcut + p * narrow;
        float* o = out + p * channels;
        std::size_t c = 0;
        // Channels below shortcutChannels get branch plus shortcut, and the rest take the branch
        // alone, as if the shortcut were zero-padded. With 24 and 16 channels, channels 0-15 are
        // summed and 16-23 are copied, then activated.
        for (; c + kLanes <= narrow; c += kLanes) store(o + c, act(load(a + c) + load(b + c), c));
        for (; c < narrow; ++c) o[c] = act(a[c] + b[c], c);
        for (; c + kLanes <= channels; c += kLanes) store(o + c, act(load(a + c), c));
        for (; c < channels; ++c) o[c] = act(a[c], c);
    }
}

} // namespace facelandmarker
