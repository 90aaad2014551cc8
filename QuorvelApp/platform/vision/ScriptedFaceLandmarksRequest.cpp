#include "QuorvelApp/platform/vision/FaceLandmarksRequest.h"

namespace quorvel {

FaceLandmarksResult ScriptedFaceLandmarksRequest::perform(const SampleBuffer& frame, ImageOrientation orientation) {
    orientations.push_back(orientation);
    frames.push_back(frame.imageBuffer());
    if (script.empty()) return {std::vector<FaceObservation>{}, std::nullopt};
    FaceLandmarksResult next = std::move(script.front());
    script.pop_front();
    return next;
}

FaceObservation observationWithOuterLips(std::vector<Point> outerLips, Rect boundingBox) {
    FaceLandmarkRegion2D lips;
    lips.pointCount = outerLips.size();
    lips.normalizedPoints = std::move(outerLips);
    return FaceObservation{boundingBox, FaceLandmarks2D{std::move(lips)}};
}

} // namespace quorvel
