#pragma once
// Face landmarks of one camera frame, standing in for Vision's face-landmarks request: face observations,
// each with its outer-lip region, in the frame as the given orientation presents it.
#include "QuorvelApp/platform/VisionTypes.h"
#include "QuorvelApp/platform/media/SampleBuffer.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace facelandmarker {
class FaceMesh;
}

namespace quorvel {

// How the stored frame is turned to be seen upright (the EXIF orientation numbers).
enum class ImageOrientation {
    up = 1,
    upMirrored = 2,
    down = 3,
    downMirrored = 4,
    leftMirrored = 5,
    right = 6,
    rightMirrored = 7,
    left = 8,
};

struct VisionError {
    std::string description;
};

struct FaceLandmarksResult {
    // Absent when the request could not run; otherwise one observation per face found, possibly none.
    std::optional<std::vector<FaceObservation>> results;
    // Set when the request failed; callers may ignore it and read the results as usual.
    std::optional<VisionError> error;
};

class FaceLandmarksRequest {
public:
    virtual ~FaceLandmarksRequest() = default;
    virtual FaceLandmarksResult perform(const SampleBuffer& frame, ImageOrientation orientation) = 0;
};

// Face-mesh indices of the outer-lip region, in its order: left corner, upper lip, right corner, lower lip.
inline constexpr int kOuterLipsMeshIndices[12] = {61, 40, 37, 0, 267, 270, 291, 321, 314, 17, 84, 91};

// Runs the face mesh of the FaceLandmarker library on the frame. Our face detector only finds upright faces,
// so it searches the frame as stored; the orientation decides the coordinate space of the results, as in
// Vision: bounding boxes normalised to the oriented image with the origin at the bottom left, region points
// normalised to a square box around the face (so distances between them keep their proportions).
class MeshFaceLandmarksRequest final : public FaceLandmarksRequest {
public:
    explicit MeshFaceLandmarksRequest(std::shared_ptr<facelandmarker::FaceMesh> mesh, int maxFaces = 1);
    FaceLandmarksResult perform(const SampleBuffer& frame, ImageOrientation orientation) override;

private:
    std::shared_ptr<facelandmarker::FaceMesh> mesh_;
    int maxFaces_;
};

// Test double: answers with scripted results in order (an empty result list once they run out) and records
// what it was asked.
class ScriptedFaceLandmarksRequest final : public FaceLandmarksRequest {
public:
    std::deque<FaceLandmarksResult> script;
    std::vector<ImageOrientation> orientations;
    std::vector<const PixelBuffer*> frames;

    FaceLandmarksResult perform(const SampleBuffer& frame, ImageOrientation orientation) override;
};

// A face observation whose landmarks hold only the given outer-lip points, for scripts.
FaceObservation observationWithOuterLips(std::vector<Point> outerLips, Rect boundingBox = Rect{{0, 0}, {1, 1}});

} // namespace quorvel
