/*
 * Turns the outer-lip landmarks into a mouth-opening ratio, smooths it with an exponential
 * average, and applies hysteresis to decide whether the mouth is open.
 */
#include "QuorvelApp/gestures/MouthState.h"

#include <cmath>

namespace quorvel {

double MouthState::ratio(const FaceLandmarks2D& landmarks) {
    if (!landmarks.outerLips) return 0;
    const auto& region = *landmarks.outerLips;
    if (region.pointCount < 10 || region.normalizedPoints.size() < 10) return 0;
    const auto& p = region.normalizedPoints;
    const double width = std::hypot(p[0].x - p[6].x, p[0].y - p[6].y);
    if (!(width > 0)) return 0;  // coincident corners, or NaN
    return std::hypot(p[3].x - p[9].x, p[3].y - p[9].y) / width;
}

void MouthState::update(const FaceLandmarks2D& landmarks) {
    // With alpha 0.5 and a steady ratio of 0.8 from rest, the average runs 0.4, 0.6, 0.7, 0.75,
    // 0.775, so the mouth opens only on the fifth frame, because 0.75 is not above the threshold.
    mouthAvg = ratio(landmarks) * alpha + mouthAvg * (1 - alpha);
    current = transition(current, mouthAvg);
}

Mouth MouthState::transition(Mouth current, double average) {
    if (current == Mouth::closed && average > openThreshold) return Mouth::opened;
    if (current == Mouth::opened && average < closedThreshold) return Mouth::closed;
    return current;
}

} // namespace quorvel
