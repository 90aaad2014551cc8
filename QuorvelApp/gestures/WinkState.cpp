#include "QuorvelApp/gestures/WinkState.h"

namespace quorvel {

double WinkState::smoothed(double raw, double previous) const {
    const double factor = raw < previous ? winkFallAlpha : winkRiseAlpha;
    return raw * factor + previous * (1 - factor);
}

void WinkState::updateScores(float rawLeftScore, float rawRightScore) {
    const double rawLeft = rawLeftScore;
    const double rawRight = rawRightScore;
    // Both eyes closed (a blink, or looking down) is no wink; NaN fails the test too.
    if (!(rawLeft + rawRight < 0.8)) return;

    leftWinkAvg = smoothed(rawLeft, leftWinkAvg);
    rightWinkAvg = smoothed(rawRight, rightWinkAvg);

    current = transition(current, leftWinkAvg, rightWinkAvg);
}

Wink WinkState::transition(Wink current, double left, double right) {
    // A wink keeps its side until both eyes are open; the step that ends it cannot start another.
    if (current != Wink::none)
        return left <= winkStopThreshold && right <= winkStopThreshold ? Wink::none : current;
    if (left > winkStartThreshold && left - right > winkAsymmetryMargin) return Wink::left;
    if (right > winkStartThreshold && right - left > winkAsymmetryMargin) return Wink::right;
    return Wink::none;
}

} // namespace quorvel
