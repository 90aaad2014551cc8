#pragma once
// One camera frame as the capture output delivers it: a pixel buffer, or none.
#include "QuorvelApp/platform/media/PixelBuffer.h"

#include <memory>

namespace quorvel {

class SampleBuffer {
public:
    SampleBuffer() = default;
    explicit SampleBuffer(std::shared_ptr<PixelBuffer> imageBuffer) : imageBuffer_(std::move(imageBuffer)) {}

    // The frame's pixels, or null for a sample that carries no image.
    PixelBuffer* imageBuffer() const { return imageBuffer_.get(); }
    const std::shared_ptr<PixelBuffer>& sharedImageBuffer() const { return imageBuffer_; }

private:
    std::shared_ptr<PixelBuffer> imageBuffer_;
};

} // namespace quorvel
