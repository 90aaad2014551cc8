#pragma once
// Reorders the four 8-bit channels of every pixel, as vImage's ARGB8888 permutation does: destination
// channel k takes source channel map[k]. Each image has its own row stride, so row padding of the source
// is dropped when the destination is tightly packed. One pass over the pixels, written to vectorise.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel {

struct ConstImageBuffer {
    const void* data = nullptr;
    std::size_t height = 0;
    std::size_t width = 0;
    std::size_t rowBytes = 0;
};

struct ImageBuffer {
    void* data = nullptr;
    std::size_t height = 0;
    std::size_t width = 0;
    std::size_t rowBytes = 0;
};

enum class PermuteResult { ok, nullBuffer, sizeMismatch, rowBytesTooSmall, invalidMap };

// Source and destination may be the same memory (in-place); other overlaps are not supported.
PermuteResult permuteChannels(const ConstImageBuffer& source, const ImageBuffer& destination,
                              const std::array<std::uint8_t, 4>& permuteMap);

} // namespace quorvel
