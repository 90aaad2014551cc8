/*
 * Checks permuteChannels against a plain byte-by-byte reference across widths, paddings and
 * channel maps. It then checks the call with the source and destination on the same memory, and
 * finally the refusal of wrong arguments. Buffers are written here as {data, height, width,
 * rowBytes}: sources have padded rows and destinations are packed. Guard bytes and an untouched
 * destination show that nothing is written outside the image or on a refused call.
 */
#include "QuorvelApp/platform/media/PermuteChannels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace quorvel {
namespace {

using Map = std::array<std::uint8_t, 4>;

// Byte-by-byte reference of the permutation.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& src, std::size_t width, std::size_t height,
                                    std::size_t rowBytes, Map map) {
    // The reference output is packed at width * 4 bytes per row, with no padding, matching the
    // destination stride used in the test.
    std::vector<std::uint8_t> out(width * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            // Output byte k of a pixel is source byte map[k] of the same pixel. With map {2, 1, 0,
            // 3}, a pixel 10, 20, 30, 40 becomes 30, 20, 10, 40.
            for (int k = 0; k < 4; ++k) out[(y * width + x) * 4 + k] = src[y * rowBytes + x * 4 + map[k]];
        }
    }
    return out;
}

// One case of the parameterised test: the image size, the padding added after each source row, and
// the channel map.
struct Shape {
    std::size_t width, height, padding;
    Map map;
};

// gtest uses this to print the parameter when a case fails.
void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.width << "x" << s.height << " padding " << s.padding;
}

class PermuteChannelsTest : public ::testing::TestWithParam<Shape> {};

// Widths around the vector widths exercise the vector body and its scalar tail.
TEST_P(PermuteChannelsTest, MatchesTheByteByByteReferenceAndDropsRowPadding) {
    const Shape s = GetParam();
    const std::size_t rowBytes = s.width * 4 + s.padding;
    std::vector<std::uint8_t> src(rowBytes * s.height);
    // A fixed seed keeps the random source bytes the same on every run.
    std::mt19937 random(7);
    for (auto& b : src) b = static_cast<std::uint8_t>(random());
    // The 8 bytes past the packed image start as 0xCD, so a write beyond width * height * 4 shows
    // up in the last check.
    std::vector<std::uint8_t> dst(s.width * s.height * 4 + 8, 0xCD);  // 8 guard bytes past the end
    EXPECT_EQ(permuteChannels({src.data(), s.height, s.width, rowBytes}, {dst.data(), s.height, s.width, s.width * 4},
                              s.map),
              PermuteResult::ok);
    const auto expected = reference(src, s.width, s.height, rowBytes, s.map);
    // Compares only the packed image area; the guard bytes are checked on their own next.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin()));
    EXPECT_THAT(std::vector<std::uint8_t>(dst.end() - 8, dst.end()), ::testing::Each(0xCD));
}

// The cases cover a 1x1 image, widths that are not round numbers, a 640-wide padded image, a full
// reversal, the identity, and a map that repeats source bytes ({0, 0, 3, 3}), which the call
// accepts.
INSTANTIATE_TEST_SUITE_P(Shapes, PermuteChannelsTest,
                         ::testing::Values(Shape{1, 1, 0, {2, 1, 0, 3}}, Shape{3, 2, 4, {2, 1, 0, 3}},
                                           Shape{7, 5, 0, {2, 1, 0, 3}}, Shape{37, 9, 12, {2, 1, 0, 3}},
                                           Shape{640, 3, 64, {2, 1, 0, 3}}, Shape{33, 4, 0, {3, 2, 1, 0}},
                                           Shape{17, 3, 4, {0, 0, 3, 3}}, Shape{16, 2, 0, {0, 1, 2, 3}}),
                         [](const auto& p) {
                             const Shape& s = p.param;
                             // Builds test names such as "37x9pad12map2103"; gtest needs each name
                             // to be unique and made of letters, digits or underscores.
                             return std::to_string(s.width) + "x" + std::to_string(s.height) + "pad" +
                                    std::to_string(s.padding) + "map" + std::to_string(s.map[0]) +
                                    std::to_string(s.map[1]) + std::to_string(s.map[2]) + std::to_string(s.map[3]);
                         });

TEST(PermuteChannelsInPlaceTest, WorksOnTheSameMemory) {
    std::vector<std::uint8_t> pixels;
    // 40 identical pixels, 160 bytes in one row, so any pixel left unswapped is easy to spot.
    for (int i = 0; i < 40; ++i) pixels.insert(pixels.end(), {10, 20, 30, 40});
    // The same pointer serves as source and destination.
    EXPECT_EQ(permuteChannels({pixels.data(), 1, 40, 160}, {pixels.data(), 1, 40, 160}, {2, 1, 0, 3}),
              PermuteResult::ok);
    for (int i = 0; i < 40; ++i) EXPECT_THAT(std::vector(pixels.begin() + 4 * i, pixels.begin() + 4 * i + 4),
                                             ::testing::ElementsAre(30, 20, 10, 40));
}

// Each call has exactly one fault: map index 4 is outside 0..3, a width of 3 against 2, a stride
// of 7 below 2 * 4, and a null source.
TEST(PermuteChannelsRefusalTest, TouchesNothingWhenTheArgumentsAreWrong) {
    std::vector<std::uint8_t> src(64, 1), dst(64, 0);
    const ConstImageBuffer s{src.data(), 2, 2, 8};
    const ImageBuffer d{dst.data(), 2, 2, 8};
    EXPECT_EQ(permuteChannels(s, d, {4, 1, 0, 3}), PermuteResult::invalidMap);
    EXPECT_EQ(permuteChannels(s, {dst.data(), 2, 3, 12}, {2, 1, 0, 3}), PermuteResult::sizeMismatch);
    EXPECT_EQ(permuteChannels({src.data(), 2, 2, 7}, d, {2, 1, 0, 3}), PermuteResult::rowBytesTooSmall);
    EXPECT_EQ(permuteChannels({nullptr, 2, 2, 8}, d, {2, 1, 0, 3}), PermuteResult::nullBuffer);
    // The destination still being all zero shows that none of the refused calls wrote anything.
    EXPECT_THAT(dst, ::testing::Each(0));
}

} // namespace
} // namespace quorvel
