#pragma once
// Test and benchmark frames from the media folder ($QUORVEL_MEDIA) as BGRA sample buffers, the way the
// camera delivers them (rows padded beyond width * 4, as camera buffers often are).
#include "QuorvelApp/platform/media/SampleBuffer.h"

#include <optional>
#include <string>

namespace quorvel::test {

std::string mediaPath(const std::string& file);
// An image file; none when it cannot be read.
std::optional<SampleBuffer> imageFrame(const std::string& file, std::size_t rowPadding = 64);
// Frame number `index` of a video file; none when it cannot be read.
std::optional<SampleBuffer> videoFrame(const std::string& file, int index, std::size_t rowPadding = 64);
// An image file drawn at the centre of a larger black frame (a camera-sized frame around a face).
std::optional<SampleBuffer> imageOnCanvas(const std::string& file, int width, int height);

} // namespace quorvel::test
