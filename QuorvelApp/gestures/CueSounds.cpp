#include "QuorvelApp/gestures/CueSounds.h"

#include <cmath>
#include <numbers>

namespace quorvel {
namespace {

constexpr double rate = kCueSampleRate;
constexpr double tau = 2 * std::numbers::pi;

std::vector<float> silence(double seconds) { return std::vector<float>(std::size_t(seconds * rate), 0.0f); }

// A sine tone with a short linear attack and an exponential decay (time constant `decay` seconds), ramped
// to zero over its last 5 ms so that it never ends on a jump.
std::vector<float> tone(double frequency, double seconds, double amplitude, double decay, double attack = 0.004) {
    const std::size_t count = std::size_t(seconds * rate);
    const std::size_t tail = std::size_t(0.005 * rate);
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = double(i) / rate;
        double envelope = std::exp(-t / decay) * std::min(1.0, t / attack);
        if (i + tail > count) envelope *= double(count - i) / double(tail);
        out[i] = float(amplitude * envelope * std::sin(tau * frequency * t));
    }
    return out;
}

void append(std::vector<float>& to, const std::vector<float>& part) { to.insert(to.end(), part.begin(), part.end()); }

// Adds `part` into `to` from sample `offset` on, growing `to` as needed.
void mix(std::vector<float>& to, const std::vector<float>& part, std::size_t offset) {
    if (to.size() < offset + part.size()) to.resize(offset + part.size(), 0.0f);
    for (std::size_t i = 0; i < part.size(); ++i) to[offset + i] += part[i];
}

} // namespace

std::vector<CueSound> synthesiseCueSounds() {
    std::vector<CueSound> cues;

    // A dry tick: a high tone gone within a few milliseconds.
    std::vector<float> click = tone(3200, 0.035, 0.6, 0.006, 0.0005);
    mix(click, tone(1600, 0.035, 0.3, 0.008, 0.0005), 0);
    cues.push_back({"click", click});

    // Two short beeps, rising for resume and falling for pause.
    std::vector<float> up = tone(660, 0.09, 0.7, 0.2);
    append(up, silence(0.03));
    append(up, tone(990, 0.12, 0.7, 0.2));
    cues.push_back({"beep_up", up});
    std::vector<float> down = tone(990, 0.09, 0.7, 0.2);
    append(down, silence(0.03));
    append(down, tone(660, 0.12, 0.7, 0.2));
    cues.push_back({"beep_down", down});

    // Two bell strikes a fifth apart, the second overlapping the first's ring.
    std::vector<float> pingbing = tone(1318.5, 0.30, 0.5, 0.09);
    mix(pingbing, tone(2637, 0.30, 0.12, 0.05), 0);
    mix(pingbing, tone(1975.5, 0.40, 0.5, 0.12), std::size_t(0.11 * rate));
    mix(pingbing, tone(3951, 0.40, 0.10, 0.06), std::size_t(0.11 * rate));
    cues.push_back({"pingbing", pingbing});

    // A low, soft buzz: a rounded square-ish wave (odd harmonics) under a smooth envelope.
    const std::size_t count = std::size_t(0.18 * rate);
    std::vector<float> buzz(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = double(i) / rate;
        const double envelope = std::sin(std::numbers::pi * t / 0.18);
        double wave = 0;
        for (int k = 1; k <= 9; k += 2) wave += std::sin(tau * 140 * k * t) / k;
        buzz[i] = float(0.45 * envelope * wave);
    }
    cues.push_back({"softbuzz", buzz});
    return cues;
}

} // namespace quorvel
