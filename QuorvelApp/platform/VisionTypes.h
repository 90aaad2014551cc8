#pragma once
// Face observations of the Vision stand-in: a face's bounding box and its landmark regions.
#include "QuorvelApp/platform/Geometry.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace quorvel {

struct FaceLandmarkRegion2D {
    std::size_t pointCount = 0;
    std::vector<Point> normalizedPoints;  // in the region's own order
};

struct FaceLandmarks2D {
    // 12 points: 0 left corner, 3 upper-lip middle, 6 right corner, 9 lower-lip middle.
    std::optional<FaceLandmarkRegion2D> outerLips;
};

struct FaceObservation {
    Rect boundingBox;  // normalised to the image, origin bottom left
    std::optional<FaceLandmarks2D> landmarks;
};

} // namespace quorvel
