#pragma once
// The five sound cues, synthesised: short, distinct and free of clicks at their ends.
#include <string>
#include <vector>

namespace quorvel {

struct CueSound {
    std::string name;  // the resource name, without ".wav"
    std::vector<float> samples;  // mono, in [-1, 1]
};

inline constexpr int kCueSampleRate = 44100;

// "click", "beep_up", "beep_down", "pingbing", "softbuzz".
std::vector<CueSound> synthesiseCueSounds();

} // namespace quorvel
