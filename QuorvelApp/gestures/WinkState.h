#pragma once
// Smooths each eye's blink score and decides whether a left wink, a right wink or none is in progress.
// Stepped once per analysed frame; the time constants are counted in frames.
#include <string>

namespace quorvel {

enum class Wink { none, left, right };

struct WinkState {
    Wink current = Wink::none;
    double leftWinkAvg = 0;
    double rightWinkAvg = 0;
    static constexpr double winkRiseAlpha = 0.1;   // new score not below the average: close slowly
    static constexpr double winkFallAlpha = 0.6;   // new score below the average: open fast
    static constexpr double winkStartThreshold = 0.32;
    static constexpr double winkStopThreshold = 0.25;
    static constexpr double winkAsymmetryMargin = 0.09;

    // One step from a face's blendshape map (category name to score); missing keys read as 0.
    template <class Blendshapes>
    void update(const Blendshapes& blendshapes) {
        updateScores(score(blendshapes, "eyeBlinkLeft"), score(blendshapes, "eyeBlinkRight"));
    }
    void updateScores(float rawLeft, float rawRight);
    // The one transition a step may make, decided on the new averages.
    static Wink transition(Wink current, double leftAvg, double rightAvg);


private:
    template <class Blendshapes>
    static float score(const Blendshapes& blendshapes, const std::string& key) {
        auto it = blendshapes.find(key);
        return it == blendshapes.end() ? 0.0f : it->second;
    }
    double smoothed(double raw, double previous) const;
};

} // namespace quorvel
