#pragma once
// The only code that talks to the face-landmarker C interface: one landmarker handle made from a model
// bundle, detection on one tightly packed RGBA frame at a time, plain faces back, error records for failures.
#include "QuorvelApp/landmarker/ErrorRecord.h"
#include "QuorvelApp/landmarker/FaceLandmarkerCApi.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel {

inline constexpr const char* kFaceLandmarkerBridgeErrorDomain = "FaceLandmarkerBridge";

using Blendshapes = std::unordered_map<std::string, float>;

class FaceLandmarkPoint {
public:
    FaceLandmarkPoint(float x, float y, float z) : x_(x), y_(y), z_(z) {}
    float x() const { return x_; }
    float y() const { return y_; }
    float z() const { return z_; }

private:
    float x_, y_, z_;
};

class FaceLandmarkFace {
public:
    FaceLandmarkFace(std::vector<FaceLandmarkPoint> landmarks, Blendshapes blendshapes)
        : landmarks_(std::move(landmarks)), blendshapes_(std::move(blendshapes)) {}
    const std::vector<FaceLandmarkPoint>& landmarks() const { return landmarks_; }
    const Blendshapes& blendshapes() const { return blendshapes_; }

private:
    std::vector<FaceLandmarkPoint> landmarks_;
    Blendshapes blendshapes_;
};

class FaceLandmarkerBridge {
public:
    // A bridge with an open landmarker (CPU, image mode, one face, blendshapes on), or none with *error
    // filled when error is given.
    static std::unique_ptr<FaceLandmarkerBridge> initWithModelPath(const std::string& modelPath, ErrorRecord* error,
                                                                   const FaceLandmarkerCApi& api = faceLandmarkerLibrary());
    ~FaceLandmarkerBridge();
    FaceLandmarkerBridge(const FaceLandmarkerBridge&) = delete;
    FaceLandmarkerBridge& operator=(const FaceLandmarkerBridge&) = delete;

    // Faces in tightly packed RGBA pixels (width * 4 bytes per row), possibly none; no list on failure.
    std::optional<std::vector<FaceLandmarkFace>> detectFromRGBAPixels(const std::uint8_t* pixels, std::int32_t width,
                                                                      std::int32_t height, ErrorRecord* error);
    std::optional<std::vector<FaceLandmarkFace>> detectWithImage(MpImagePtr image, ErrorRecord* error);

    // The refusal of a frame whose RGBA byte count does not fit the C interface's 32-bit count, or none.
    static std::optional<ErrorRecord> frameSizeError(std::uint64_t width, std::uint64_t height);

private:
    explicit FaceLandmarkerBridge(const FaceLandmarkerCApi& api) : api_(api) {}

    FaceLandmarkerCApi api_;
    MpFaceLandmarkerPtr landmarker_ = nullptr;
};

} // namespace quorvel
