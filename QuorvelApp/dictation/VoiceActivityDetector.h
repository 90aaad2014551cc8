#pragma once
// Energy-based voice activity: cuts the decimated microphone stream (taken to be 16 kHz) into utterances.
// Pure state, no threads: its owner runs every call on one serial queue.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace quorvel {

class VoiceActivityDetector {
public:
    using Samples = std::vector<float>;

    // Tuning, fixed at construction.
    const double targetSampleRate = 16000.0;
    const float vadThresholdMultiplier = 3.0f;
    const float vadAbsoluteFloor = 0.01f;
    const std::int64_t preRollMs = 300;
    const std::int64_t hangoverMs = 500;
    const std::int64_t minUtteranceMs = 250;
    const std::int64_t maxUtteranceMs = 10000;
    const std::int64_t noiseFloorWindowSize = 35;

    // Counts at the target rate, whatever the stream's real rate.
    std::int64_t preRollSamples() const { return samplesFor(preRollMs); }
    std::int64_t hangoverSamples() const { return samplesFor(hangoverMs); }
    std::int64_t minUtteranceSamples() const { return samplesFor(minUtteranceMs); }
    std::int64_t maxUtteranceSamples() const { return samplesFor(maxUtteranceMs); }

    // State. The ring holds the RMS of the most recent chunks, oldest first, and is never cleared.
    std::deque<float> noiseFloorRing;
    Samples preRollBuffer;
    Samples utteranceBuffer;
    bool inSpeech = false;
    std::int64_t samplesSinceLastVoiced = 0;
    bool collecting = false;

    // One chunk. Returns an utterance to transcribe when the chunk ended or cut one; its samples are moved
    // out of the state.
    std::optional<Samples> processSamples(const Samples& chunk);
    // Dictation starts: buffers emptied (an open utterance is dropped), collecting.
    void resetForListening();
    // Dictation stops: the open utterance, if it holds at least the minimum, is returned for transcription.
    std::optional<Samples> flushOnStop();
    // The microphone broke off: an open utterance ends as the hangover would end it (returned if it holds at
    // least the minimum) and the pre-roll goes, so nothing from before the gap joins speech after it.
    // Collecting goes on.
    std::optional<Samples> endAtGap();

    // Sum of squares in sample order in 32-bit floats, divided by the count as a float; 0 for no samples.
    static float rms(const Samples& chunk);
    // max(multiplier × ring minimum, absolute floor); the absolute floor while the ring is empty.
    float threshold() const;

private:
    std::int64_t samplesFor(std::int64_t ms) const {
        return static_cast<std::int64_t>(targetSampleRate * static_cast<double>(ms) / 1000.0);
    }
};

} // namespace quorvel
