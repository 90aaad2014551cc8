#include "QuorvelApp/platform/media/PermuteChannels.h"

#include <bit>
#include <cstring>

namespace quorvel {

static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian 32-bit words");

namespace {

// Loop-invariant shifts on 32-bit words: the compiler turns this into vector shifts, masks and ors.
inline __attribute__((always_inline)) void permuteRowBody(const std::uint8_t* source, std::uint8_t* destination,
                                                          std::size_t pixels, unsigned s0, unsigned s1, unsigned s2,
                                                          unsigned s3) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t p;
        std::memcpy(&p, source + 4 * i, 4);
        const std::uint32_t q = ((p >> s0) & 0xffu) | (((p >> s1) & 0xffu) << 8) | (((p >> s2) & 0xffu) << 16) |
                                (((p >> s3) & 0xffu) << 24);
        std::memcpy(destination + 4 * i, &q, 4);
    }
}

using PermuteRow = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, unsigned, unsigned, unsigned, unsigned);

void permuteRowBaseline(const std::uint8_t* source, std::uint8_t* destination, std::size_t pixels, unsigned s0,
                        unsigned s1, unsigned s2, unsigned s3) {
    permuteRowBody(source, destination, pixels, s0, s1, s2, s3);
}

// The AVX2 build of the same loop doubles the throughput where the processor has it.
__attribute__((target("avx2"))) void permuteRowAvx2(const std::uint8_t* source, std::uint8_t* destination,
                                                    std::size_t pixels, unsigned s0, unsigned s1, unsigned s2,
                                                    unsigned s3) {
    permuteRowBody(source, destination, pixels, s0, s1, s2, s3);
}

// Chosen by a plain check on first use rather than by an ifunc resolver (target_clones): a resolver runs
// inside the dynamic loader before any sanitizer runtime is ready, and the check costs one predictable branch
// per frame.
PermuteRow rowPermutation() {
    static const PermuteRow chosen = __builtin_cpu_supports("avx2") ? permuteRowAvx2 : permuteRowBaseline;
    return chosen;
}

} // namespace

PermuteResult permuteChannels(const ConstImageBuffer& source, const ImageBuffer& destination,
                              const std::array<std::uint8_t, 4>& permuteMap) {
    for (std::uint8_t channel : permuteMap) {
        if (channel > 3) return PermuteResult::invalidMap;
    }
    if (source.width != destination.width || source.height != destination.height) return PermuteResult::sizeMismatch;
    const std::size_t width = destination.width;
    const std::size_t height = destination.height;
    if (width == 0 || height == 0) return PermuteResult::ok;
    if (!source.data || !destination.data) return PermuteResult::nullBuffer;
    if (source.rowBytes / 4 < width || destination.rowBytes / 4 < width) return PermuteResult::rowBytesTooSmall;

    const unsigned s0 = permuteMap[0] * 8u, s1 = permuteMap[1] * 8u, s2 = permuteMap[2] * 8u, s3 = permuteMap[3] * 8u;
    const auto* src = static_cast<const std::uint8_t*>(source.data);
    auto* dst = static_cast<std::uint8_t*>(destination.data);
    const PermuteRow permuteRow = rowPermutation();
    if (source.rowBytes == width * 4 && destination.rowBytes == width * 4) {
        // No padding on either side: one long row.
        permuteRow(src, dst, width * height, s0, s1, s2, s3);
        return PermuteResult::ok;
    }
    for (std::size_t y = 0; y < height; ++y) {
        permuteRow(src + y * source.rowBytes, dst + y * destination.rowBytes, width, s0, s1, s2, s3);
    }
    return PermuteResult::ok;
}

} // namespace quorvel
