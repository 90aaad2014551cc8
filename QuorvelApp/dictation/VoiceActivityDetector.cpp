/*
 * Cuts the decimated stream into utterances by comparing each chunk's RMS against a threshold
 * derived from the quietest recent chunk. Every chunk updates the noise-floor ring, but utterances
 * form only while collecting is set. Quiet chunks outside speech keep a rolling pre-roll, which
 * the first voiced chunk turns into the start of an utterance. The utterance then ends after
 * enough unvoiced audio, is cut at the maximum length, or is closed by endAtGap or flushOnStop. At
 * 16 kHz the pre-roll, hangover, minimum and maximum are 4800, 8000, 4000 and 160000 samples.
 */
#include "QuorvelApp/dictation/VoiceActivityDetector.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

float VoiceActivityDetector::rms(const Samples& chunk) {
    if (chunk.empty()) return 0.0f;
    float sum = 0.0f;
    // The squares are accumulated in float in sample order.
    for (float sample : chunk) sum += sample * sample;
    return std::sqrt(sum / static_cast<float>(chunk.size()));
}

float VoiceActivityDetector::threshold() const {
    if (noiseFloorRing.empty()) return vadAbsoluteFloor;
    // For example, a ring minimum of 0.002 scales to 0.006 and is raised to 0.01, while a minimum
    // of 0.02 gives 0.06.
    const float floor = *std::min_element(noiseFloorRing.begin(), noiseFloorRing.end());
    const float scaled = vadThresholdMultiplier * floor;
    return scaled >= vadAbsoluteFloor ? scaled : vadAbsoluteFloor;
}

std::optional<VoiceActivityDetector::Samples> VoiceActivityDetector::processSamples(const Samples& chunk) {
    // An empty chunk changes neither the ring nor the state.
    if (chunk.empty()) return std::nullopt;
    const auto n = static_cast<std::int64_t>(chunk.size());
    const float level = rms(chunk);
    noiseFloorRing.push_back(level);
    while (static_cast<std::int64_t>(noiseFloorRing.size()) > noiseFloorWindowSize) noiseFloorRing.pop_front();
    // The ring is updated before this return, so the threshold is ready at the moment listening
    // starts.
    if (!collecting) return std::nullopt;

    // The chunk's own level is in the ring, so the quietest chunk of the window is never voiced.
    const bool voiced = level > threshold();

    if (inSpeech) {
        // Unvoiced chunks are kept too, so the utterance includes the trailing silence up to the
        // hangover.
        utteranceBuffer.insert(utteranceBuffer.end(), chunk.begin(), chunk.end());
        if (voiced) {
            samplesSinceLastVoiced = 0;
        } else {
            samplesSinceLastVoiced += n;
            // With 1366-sample chunks the sixth unvoiced chunk in a row ends it: 5 × 1366 = 6830
            // falls short of 8000, and 6 × 1366 = 8196 does not.
            if (samplesSinceLastVoiced >= hangoverSamples()) {
                Samples utterance = std::move(utteranceBuffer);
                // Clearing after the move leaves a known empty buffer, since a moved-from vector
                // is only valid with an unspecified size.
                utteranceBuffer.clear();
                inSpeech = false;
                samplesSinceLastVoiced = 0;
                // An utterance shorter than 4000 samples is dropped without being transcribed.
                if (static_cast<std::int64_t>(utterance.size()) >= minUtteranceSamples()) return utterance;
                return std::nullopt;
            }
        }
        // The cut happens at the first chunk that brings the buffer to 160000 or more, so an
        // utterance can exceed that by less than one chunk.
        if (static_cast<std::int64_t>(utteranceBuffer.size()) >= maxUtteranceSamples()) {
            // Cut, staying in speech: the next chunks start a new utterance without pre-roll.
            Samples utterance = std::move(utteranceBuffer);
            utteranceBuffer.clear();
            samplesSinceLastVoiced = 0;
            return utterance;
        }
        return std::nullopt;
    }

    if (!voiced) {
        preRollBuffer.insert(preRollBuffer.end(), chunk.begin(), chunk.end());
        const auto excess = static_cast<std::int64_t>(preRollBuffer.size()) - preRollSamples();
        // Only the newest 4800 samples are kept, with the oldest erased from the front.
        if (excess > 0) preRollBuffer.erase(preRollBuffer.begin(), preRollBuffer.begin() + excess);
        return std::nullopt;
    }
    inSpeech = true;
    samplesSinceLastVoiced = 0;
    utteranceBuffer = std::move(preRollBuffer);
    preRollBuffer.clear();
    utteranceBuffer.insert(utteranceBuffer.end(), chunk.begin(), chunk.end());
    return std::nullopt;
}

void VoiceActivityDetector::resetForListening() {
    preRollBuffer.clear();
    utteranceBuffer.clear();
    inSpeech = false;
    samplesSinceLastVoiced = 0;
    // The noise-floor ring is left as it is, so the threshold carries over from before listening
    // started.
    collecting = true;
}

std::optional<VoiceActivityDetector::Samples> VoiceActivityDetector::flushOnStop() {
    auto pending = endAtGap();
    // Collecting turns off after the flush; the ring keeps updating while new utterances stop
    // forming.
    collecting = false;
    return pending;
}

std::optional<VoiceActivityDetector::Samples> VoiceActivityDetector::endAtGap() {
    Samples pending;
    // Outside speech, pending stays empty, so its size of 0 falls below the minimum and nothing is
    // returned; the pre-roll is discarded.
    if (inSpeech) pending = std::move(utteranceBuffer);
    utteranceBuffer.clear();
    preRollBuffer.clear();
    inSpeech = false;
    samplesSinceLastVoiced = 0;
    if (static_cast<std::int64_t>(pending.size()) >= minUtteranceSamples()) return pending;
    return std::nullopt;
}

} // namespace quorvel
