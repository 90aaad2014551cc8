/*
 * Loads still images or single video frames from the media folder with OpenCV and hands them back
 * as BGRA sample buffers whose rows may carry extra bytes past the pixels. Each public function
 * resolves the file through mediaPath and decodes it to a BGR matrix. Any failure to open, decode
 * or reach a frame gives nullopt. Otherwise the matrix goes through toSampleBuffer, which converts
 * it to BGRA and copies it row by row into the padded buffer.
 */
#include "MediaFrames.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <cstring>

namespace quorvel::test {
namespace {

// Rows are copied one at a time because the buffer's stride differs from the matrix's. Only width
// * 4 bytes go into each row; the padding bytes after them are not written here.
SampleBuffer toSampleBuffer(const cv::Mat& bgr, std::size_t rowPadding) {
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    const auto width = static_cast<std::size_t>(bgra.cols);
    const auto height = static_cast<std::size_t>(bgra.rows);
    auto buffer = std::make_shared<BgraPixelBuffer>(width, height, width * 4 + rowPadding);
    for (std::size_t y = 0; y < height; ++y) {
        // Row y lands at y * bytesPerRow. For example, a 640-wide frame with 64 bytes of padding
        // has a stride of 2624, of which the first 2560 bytes are copied.
        std::memcpy(buffer->mutableBytes() + y * buffer->bytesPerRow(), bgra.ptr(static_cast<int>(y)), width * 4);
    }
    return SampleBuffer(buffer);
}

} // namespace

std::string mediaPath(const std::string& file) {
    const char* dir = std::getenv("QUORVEL_MEDIA");
    // An unset or empty QUORVEL_MEDIA falls back to the relative ".media", so the path then
    // depends on the working directory.
    return std::string(dir && *dir ? dir : ".media") + "/" + file;
}

std::optional<SampleBuffer> imageFrame(const std::string& file, std::size_t rowPadding) {
    const cv::Mat image = cv::imread(mediaPath(file), cv::IMREAD_COLOR);
    if (image.empty()) return std::nullopt;
    return toSampleBuffer(image, rowPadding);
}

std::optional<SampleBuffer> videoFrame(const std::string& file, int index, std::size_t rowPadding) {
    cv::VideoCapture video(mediaPath(file));
    if (!video.isOpened()) return std::nullopt;
    cv::Mat frame;
    // Reads index + 1 frames, so index 0 is the first frame. A video that ends before frame
    // `index` gives nullopt.
    for (int i = 0; i <= index; ++i) {
        if (!video.read(frame) || frame.empty()) return std::nullopt;
    }
    return toSampleBuffer(frame, rowPadding);
}

std::optional<SampleBuffer> imageOnCanvas(const std::string& file, int width, int height) {
    const cv::Mat image = cv::imread(mediaPath(file), cv::IMREAD_COLOR);
    if (image.empty() || image.cols > width || image.rows > height) return std::nullopt;
    cv::Mat canvas(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
    // Centres the image with integer division. A 101x100 image on a 640x480 canvas starts at (269,
    // 190).
    image.copyTo(canvas(cv::Rect((width - image.cols) / 2, (height - image.rows) / 2, image.cols, image.rows)));
    // Canvas frames have no row padding.
    return toSampleBuffer(canvas, 0);
}

} // namespace quorvel::test
