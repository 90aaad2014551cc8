#pragma once
// Smooths the mouth-opening ratio of the outer lips and decides whether the mouth is open.
#include "QuorvelApp/platform/VisionTypes.h"

namespace quorvel {

enum class Mouth { closed, opened };

struct MouthState {
    Mouth current = Mouth::closed;
    double mouthAvg = 0;
    static constexpr double alpha = 0.5;
    static constexpr double openThreshold = 0.75;
    static constexpr double closedThreshold = 0.65;

    void update(const FaceLandmarks2D& landmarks);
    // Outer-lip height over width (points 3–9 over 0–6); 0 without a usable region.
    static double ratio(const FaceLandmarks2D& landmarks);
    // Hysteresis on the new average: between the thresholds, both included, the state holds.
    static Mouth transition(Mouth current, double average);
};

} // namespace quorvel
