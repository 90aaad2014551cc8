#include "QuorvelApp/landmarker/FaceLandmarkerBridge.h"

#include <cstring>
#include <limits>

namespace quorvel {
namespace {

// The record of a failed call; the message, when there is one, is released here with the function that
// matches its call, whether or not the caller wants the record.
template <class Release>
void fail(MpStatus status, char* message, ErrorRecord* error, Release release) {
    if (error) *error = ErrorRecord(kFaceLandmarkerBridgeErrorDomain, status, message ? message : "Unknown error");
    if (message) release(message);
}

ErrorRecord frameTooLarge(const std::string& width, const std::string& height) {
    return ErrorRecord(kFaceLandmarkerBridgeErrorDomain, kMpInvalidArgument,
                       "Frame of " + width + " x " + height +
                           " pixels is too large: its RGBA byte count does not fit 32 bits");
}

// Runs a release when the scope ends, so that an exception during conversion does not leak.
template <class F>
struct AtScopeEnd {
    F f;
    ~AtScopeEnd() { f(); }
};
template <class F>
AtScopeEnd(F) -> AtScopeEnd<F>;

std::vector<FaceLandmarkFace> convert(const FaceLandmarkerResult& result) {
    std::vector<FaceLandmarkFace> faces;
    faces.reserve(result.face_landmarks_count);
    for (std::uint32_t i = 0; i < result.face_landmarks_count; ++i) {
        const NormalizedLandmarks& list = result.face_landmarks[i];
        std::vector<FaceLandmarkPoint> points;
        points.reserve(list.landmarks_count);
        for (std::uint32_t j = 0; j < list.landmarks_count; ++j) {
            const NormalizedLandmark& p = list.landmarks[j];
            points.emplace_back(p.x, p.y, p.z);
        }
        Blendshapes scores;
        if (i < result.face_blendshapes_count) {
            const Categories& categories = result.face_blendshapes[i];
            for (std::uint32_t j = 0; j < categories.categories_count; ++j) {
                const Category& c = categories.categories[j];
                // A later category with the same key replaces the earlier score.
                scores.insert_or_assign(c.category_name ? std::string(c.category_name) : std::to_string(c.index),
                                        c.score);
            }
        }
        faces.emplace_back(std::move(points), std::move(scores));
    }
    return faces;
}

} // namespace

std::unique_ptr<FaceLandmarkerBridge> FaceLandmarkerBridge::initWithModelPath(const std::string& modelPath,
                                                                              ErrorRecord* error,
                                                                              const FaceLandmarkerCApi& api) {
    std::unique_ptr<FaceLandmarkerBridge> bridge(new FaceLandmarkerBridge(api));

    FaceLandmarkerOptions options;
    std::memset(&options, 0, sizeof options);
    options.base_options.model_asset_buffer = nullptr;
    options.base_options.model_asset_buffer_count = 0;
    options.base_options.model_asset_path = modelPath.c_str();
    options.base_options.delegate = kMpDelegateCpu;
    options.running_mode = kMpRunningModeImage;
    options.num_faces = 1;
    options.min_face_detection_confidence = 0.5f;
    options.min_face_presence_confidence = 0.5f;
    options.min_tracking_confidence = 0.5f;
    options.output_face_blendshapes = true;
    options.output_facial_transformation_matrixes = false;
    options.result_callback = nullptr;

    char* message = nullptr;
    const MpStatus status = api.faceLandmarkerCreate(&options, &bridge->landmarker_, &message);
    if (status != kMpOk) {
        fail(status, message, error, api.errorFree);
        return nullptr;  // the half-made bridge has no handle, so its release closes nothing
    }
    return bridge;
}

FaceLandmarkerBridge::~FaceLandmarkerBridge() {
    if (landmarker_) api_.faceLandmarkerClose(landmarker_, nullptr);
}

std::optional<ErrorRecord> FaceLandmarkerBridge::frameSizeError(std::uint64_t width, std::uint64_t height) {
    constexpr std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    if (width <= limit && height <= limit && width * height <= limit / 4) return std::nullopt;
    return frameTooLarge(std::to_string(width), std::to_string(height));
}

std::optional<std::vector<FaceLandmarkFace>> FaceLandmarkerBridge::detectFromRGBAPixels(const std::uint8_t* pixels,
                                                                                        std::int32_t width,
                                                                                        std::int32_t height,
                                                                                        ErrorRecord* error) {
    // Negative sizes are the C interface's to refuse; only a count that cannot be expressed is refused here.
    const std::int64_t byteCount = std::int64_t{width} * height * 4;
    if (byteCount > std::numeric_limits<std::int32_t>::max() || byteCount < std::numeric_limits<std::int32_t>::min()) {
        if (error) *error = frameTooLarge(std::to_string(width), std::to_string(height));
        return std::nullopt;
    }

    MpImagePtr image = nullptr;
    char* message = nullptr;
    const MpStatus status = api_.imageCreateFromUint8Data(kMpImageFormatSrgba, width, height, pixels,
                                                          static_cast<int>(byteCount), &image, &message);
    if (status != kMpOk) {
        fail(status, message, error, api_.cFree);
        return std::nullopt;
    }
    AtScopeEnd freeImage{[&] { api_.imageFree(image); }};
    return detectWithImage(image, error);
}

std::optional<std::vector<FaceLandmarkFace>> FaceLandmarkerBridge::detectWithImage(MpImagePtr image,
                                                                                   ErrorRecord* error) {
    FaceLandmarkerResult result;
    std::memset(&result, 0, sizeof result);
    char* message = nullptr;
    const MpStatus status = api_.faceLandmarkerDetectImage(landmarker_, image, nullptr, &result, &message);
    if (status != kMpOk) {
        fail(status, message, error, api_.errorFree);
        return std::nullopt;  // the interface fills the result only on success: nothing to release
    }
    // Released only after conversion: the faces copy every value out of the result.
    AtScopeEnd closeResult{[&] { api_.faceLandmarkerCloseResult(&result); }};
    return convert(result);
}

} // namespace quorvel
