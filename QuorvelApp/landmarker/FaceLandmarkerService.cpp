#include "QuorvelApp/landmarker/FaceLandmarkerService.h"

#include "QuorvelApp/platform/media/PermuteChannels.h"

#include <cstdint>

namespace quorvel {
namespace {

constexpr std::array<std::uint8_t, 4> kBgraToRgba{2, 1, 0, 3};

// Pairs the read-only lock with its unlock on every way out, exceptions included.
class ReadOnlyLock {
public:
    explicit ReadOnlyLock(PixelBuffer& buffer) : buffer_(buffer) {
        // Not examined: a failed lock shows as a missing base address.
        buffer_.lockBaseAddress(PixelBufferLockFlags::readOnly);
    }
    ~ReadOnlyLock() { buffer_.unlockBaseAddress(PixelBufferLockFlags::readOnly); }
    ReadOnlyLock(const ReadOnlyLock&) = delete;
    ReadOnlyLock& operator=(const ReadOnlyLock&) = delete;

private:
    PixelBuffer& buffer_;
};

std::vector<FaceLandmarkData> toFaceLandmarkData(const std::vector<FaceLandmarkFace>& faces) {
    std::vector<FaceLandmarkData> records;
    records.reserve(faces.size());
    for (const FaceLandmarkFace& face : faces) {
        FaceLandmarkData record;
        record.landmarks.reserve(face.landmarks().size());
        for (const FaceLandmarkPoint& point : face.landmarks()) {
            record.landmarks.push_back({point.x(), point.y(), point.z()});
        }
        record.blendshapes = face.blendshapes();
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace

FaceLandmarkerService::FaceLandmarkerService(const std::string& modelPath, const FaceLandmarkerCApi& api) {
    ErrorRecord error;
    bridge = FaceLandmarkerBridge::initWithModelPath(modelPath, &error, api);
    if (!bridge) throw error;
}

Expected<std::vector<FaceLandmarkData>> FaceLandmarkerService::detectFromSampleBuffer(const SampleBuffer& sampleBuffer) {
    PixelBuffer* imageBuffer = sampleBuffer.imageBuffer();
    if (!imageBuffer) return ErrorRecord(kFaceLandmarkerErrorDomain, -1, "No pixel buffer");
    return detectFromPixelBuffer(*imageBuffer);
}

Expected<std::vector<FaceLandmarkData>> FaceLandmarkerService::detectFromPixelBuffer(PixelBuffer& pixelBuffer) {
    const std::size_t width = pixelBuffer.width();
    const std::size_t height = pixelBuffer.height();
    // A frame the bridge could not take is refused before anything is locked or allocated.
    if (auto refusal = FaceLandmarkerBridge::frameSizeError(width, height)) return *refusal;

    ReadOnlyLock lock(pixelBuffer);
    const std::uint8_t* baseAddress = pixelBuffer.baseAddress();
    if (!baseAddress) return ErrorRecord(kFaceLandmarkerErrorDomain, -1, "No base address");
    const std::size_t sourceRowBytes = pixelBuffer.bytesPerRow();

    // Tightly packed: the bridge's image takes width * 4 bytes per row. Freed on every way out.
    const auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(width * height * 4);
    // The result is not examined: the buffer's own size and stride are what the permutation is given.
    permuteChannels(ConstImageBuffer{baseAddress, height, width, sourceRowBytes},
                    ImageBuffer{copy.get(), height, width, width * 4}, kBgraToRgba);

    ErrorRecord error;
    auto faces = bridge->detectFromRGBAPixels(copy.get(), static_cast<std::int32_t>(width),
                                              static_cast<std::int32_t>(height), &error);
    if (!faces) return error;
    return toFaceLandmarkData(*faces);
}

} // namespace quorvel
