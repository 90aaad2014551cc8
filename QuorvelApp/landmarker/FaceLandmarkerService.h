#pragma once
// Turns one camera frame into the faces found in it: copies the BGRA pixels into tightly packed RGBA,
// has the bridge detect on the copy and returns one FaceLandmarkData per face (at most one).
#include "QuorvelApp/landmarker/ErrorRecord.h"
#include "QuorvelApp/landmarker/FaceLandmarkerBridge.h"
#include "QuorvelApp/platform/media/PixelBuffer.h"
#include "QuorvelApp/platform/media/SampleBuffer.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

inline constexpr const char* kFaceLandmarkerErrorDomain = "FaceLandmarker";

struct FaceLandmarkData {
    std::vector<std::array<float, 3>> landmarks;  // x, y, z per point, in the landmarker's order
    Blendshapes blendshapes;
};

class FaceLandmarkerService {
public:
    // Throws the bridge's ErrorRecord when the landmarker cannot be made from the bundle at modelPath.
    explicit FaceLandmarkerService(const std::string& modelPath, const FaceLandmarkerCApi& api = faceLandmarkerLibrary());
    FaceLandmarkerService(const FaceLandmarkerService&) = delete;
    FaceLandmarkerService& operator=(const FaceLandmarkerService&) = delete;

    // The faces of a frame, or ("FaceLandmarker", -1, "No pixel buffer"), ("FaceLandmarker", -1, "No base
    // address") or the bridge's own record.
    Expected<std::vector<FaceLandmarkData>> detectFromSampleBuffer(const SampleBuffer& sampleBuffer);
    // pixelBuffer holds 32-bit BGRA; it is locked read-only for the length of the call only.
    Expected<std::vector<FaceLandmarkData>> detectFromPixelBuffer(PixelBuffer& pixelBuffer);

private:
    std::unique_ptr<FaceLandmarkerBridge> bridge;
};

} // namespace quorvel
