// Voice activity on synthetic chunk sequences. The ring is primed with quiet chunks so the threshold sits at
// the absolute floor 0.01: "quiet" chunks (RMS 0.001) and "soft" ones (0.002) are unvoiced, "loud" (0.1) voiced.
#include "QuorvelApp/dictation/VoiceActivityDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using Samples = std::vector<float>;

// Both quiet and soft are under the 0.01 floor that priming sets, and loud is ten times above it;
// the soft chunks after speech therefore count as unvoiced, just like the quiet ones used for
// priming.
constexpr float quiet = 0.001f, soft = 0.002f, loud = 0.1f;

// Chunks whose samples are all different (value = level × (1 + k·1e-6), k counting every sample made), so
// that an utterance's contents can be checked sample by sample.
class Signal {
public:
    // Each factor lies in [1, 1.1), because the counter wraps at 100000; a 0.1 chunk, for example,
    // has samples from 0.1 up to about 0.11, so its RMS stays on the same side of the threshold as
    // its nominal level.
    Samples chunk(std::size_t n, float level) {
        Samples samples(n);
        for (auto& s : samples) s = level * (1.0f + 1e-6f * static_cast<float>(counter_++ % 100000));
        return samples;
    }

private:
    // One counter serves every chunk this Signal makes, so samples from different chunks differ
    // and a misplaced chunk shows up when an utterance is compared.
    std::uint64_t counter_ = 0;
};

// Appends the parts in list order, which is the layout an emitted utterance is expected to have.
Samples concat(std::initializer_list<const Samples*> parts) {
    Samples all;
    for (const auto* part : parts) all.insert(all.end(), part->begin(), part->end());
    return all;
}

class VoiceActivity : public ::testing::Test {
protected:
    // 35 quiet chunks while idle: the ring's minimum is 0.001 and the threshold 0.01.
    void prime() {
        // The vad is fresh and collecting is off, so none of these chunks may emit; afterwards
        // every ring slot holds a quiet level.
        for (int i = 0; i < 35; ++i) EXPECT_FALSE(vad.processSamples(signal.chunk(2048, quiet)));
    }
    // Draws from the shared Signal so the fed samples stay unique, and returns whatever the
    // detector emits for this chunk.
    std::optional<Samples> feed(std::size_t n, float level) { return vad.processSamples(signal.chunk(n, level)); }

    VoiceActivityDetector vad;
    Signal signal;
};

// --- the transition table, step by step ---------------------------------------------------------------

struct Step {
    // The kinds stand for feeding a chunk, resetForListening, flushOnStop and endAtGap; n and
    // level are read only for chunk.
    enum Kind { chunk, reset, flush, gap } kind;
    std::size_t n = 0;
    float level = 0;
    // expected afterwards
    bool collecting;
    bool inSpeech;
    std::size_t preRoll;
    std::size_t utterance;
    // Unvoiced samples since the last voiced chunk while in speech: three soft chunks of 2048 give
    // 6144, and a fourth makes 8192, which reaches the 8000-sample hangover and ends the
    // utterance.
    std::int64_t sinceVoiced;
    long emitted;  // size of the utterance handed to transcription, -1 for none
};

struct Script {
    std::string name;
    std::vector<Step> steps;
};

// emitted defaults to -1 because most chunks are expected to hand nothing over.
Step chunk(std::size_t n, float level, bool collecting, bool inSpeech, std::size_t preRoll, std::size_t utterance,
           std::int64_t sinceVoiced, long emitted = -1) {
    return {Step::chunk, n, level, collecting, inSpeech, preRoll, utterance, sinceVoiced, emitted};
}
// After resetForListening the detector collects with empty buffers and a zero count; the noise
// ring is not among the checked fields.
Step reset() { return {Step::reset, 0, 0, true, false, 0, 0, 0, -1}; }
// A stop always leaves the detector idle and empty, whether or not it emitted.
Step flush(long emitted) { return {Step::flush, 0, 0, false, false, 0, 0, 0, emitted}; }
// A break in capture: no utterance or pre-roll survives it, and collecting goes on as it was.
Step gap(bool collecting, long emitted) { return {Step::gap, 0, 0, collecting, false, 0, 0, 0, emitted}; }

class VoiceActivityTransitions : public VoiceActivity, public ::testing::WithParamInterface<Script> {};

// Priming comes first so that each script sees the absolute floor as its threshold, not a level it
// feeds itself.
TEST_P(VoiceActivityTransitions, FollowTheTable) {
    prime();
    int index = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        std::optional<Samples> emitted;
        // Exactly one action runs per step; a reset never emits, so emitted stays empty and must
        // match -1.
        if (step.kind == Step::chunk) emitted = feed(step.n, step.level);
        if (step.kind == Step::reset) vad.resetForListening();
        if (step.kind == Step::flush) emitted = vad.flushOnStop();
        if (step.kind == Step::gap) emitted = vad.endAtGap();
        EXPECT_EQ(vad.collecting, step.collecting);
        EXPECT_EQ(vad.inSpeech, step.inSpeech);
        EXPECT_EQ(vad.preRollBuffer.size(), step.preRoll);
        EXPECT_EQ(vad.utteranceBuffer.size(), step.utterance);
        EXPECT_EQ(vad.samplesSinceLastVoiced, step.sinceVoiced);
        // Only sizes are compared here; the contents of an utterance are checked in the tests
        // further down.
        EXPECT_EQ(emitted ? static_cast<long>(emitted->size()) : -1L, step.emitted);
    }
}

// Worked numbers: pre-roll is capped at 4800; a voiced 2048 after 3000 quiet gives 5048; the
// hangover case emits 2048 voiced plus 4 × 2048 unvoiced = 10240; 10 voiced plus 8000 unvoiced =
// 8010 passes the 4000 minimum; in the cut script, 4800 + 9 × 16000 = 148800, and the next 16000
// makes 164800 ≥ 160000, which is emitted whole while the detector stays in speech; 155000 + 5000
// = 160000 is also a cut and resets sinceVoiced.
INSTANTIATE_TEST_SUITE_P(
    Scripts, VoiceActivityTransitions,
    ::testing::Values(
        Script{"IdleChunksOnlyFeedTheRing",
               {chunk(2048, loud, false, false, 0, 0, 0), chunk(2048, quiet, false, false, 0, 0, 0), flush(-1)}},
        Script{"ListeningQuietFillsPreRollUpTo4800",
               {reset(), chunk(2048, quiet, true, false, 2048, 0, 0), chunk(2048, quiet, true, false, 4096, 0, 0),
                chunk(2048, quiet, true, false, 4800, 0, 0), chunk(100, quiet, true, false, 4800, 0, 0)}},
        Script{"VoicedChunkOpensWithPreRoll",
               {reset(), chunk(3000, quiet, true, false, 3000, 0, 0), chunk(2048, loud, true, true, 0, 5048, 0)}},
        Script{"FourthUnvoicedChunkOf2048EndsTheUtterance",
               {reset(), chunk(2048, loud, true, true, 0, 2048, 0), chunk(2048, soft, true, true, 0, 4096, 2048),
                chunk(2048, soft, true, true, 0, 6144, 4096), chunk(2048, soft, true, true, 0, 8192, 6144),
                chunk(2048, soft, true, false, 0, 0, 0, 10240), chunk(2048, soft, true, false, 2048, 0, 0)}},
        Script{"VoicedChunkResetsTheUnvoicedCount",
               {reset(), chunk(2048, loud, true, true, 0, 2048, 0), chunk(2048, soft, true, true, 0, 4096, 2048),
                chunk(2048, soft, true, true, 0, 6144, 4096), chunk(2048, soft, true, true, 0, 8192, 6144),
                chunk(2048, loud, true, true, 0, 10240, 0), chunk(2048, soft, true, true, 0, 12288, 2048),
                chunk(2048, soft, true, true, 0, 14336, 4096), chunk(2048, soft, true, true, 0, 16384, 6144),
                chunk(2048, soft, true, false, 0, 0, 0, 18432)}},
        Script{"ShortSpeechEndedByHangoverIsStillHandedOver",  // the hangover alone makes it long enough
               {reset(), chunk(10, loud, true, true, 0, 10, 0), chunk(8000, soft, true, false, 0, 0, 0, 8010)}},
        Script{"CutAt160000StaysInSpeechWithoutPreRoll",
               {reset(), chunk(4800, quiet, true, false, 4800, 0, 0), chunk(16000, loud, true, true, 0, 20800, 0),
                chunk(16000, loud, true, true, 0, 36800, 0), chunk(16000, loud, true, true, 0, 52800, 0),
                chunk(16000, loud, true, true, 0, 68800, 0), chunk(16000, loud, true, true, 0, 84800, 0),
                chunk(16000, loud, true, true, 0, 100800, 0), chunk(16000, loud, true, true, 0, 116800, 0),
                chunk(16000, loud, true, true, 0, 132800, 0), chunk(16000, loud, true, true, 0, 148800, 0),
                chunk(16000, loud, true, true, 0, 0, 0, 164800), chunk(2048, loud, true, true, 0, 2048, 0),
                chunk(2048, soft, true, true, 0, 4096, 2048)}},
        Script{"CutResetsTheUnvoicedCount",
               {reset(), chunk(155000, loud, true, true, 0, 155000, 0),
                chunk(5000, soft, true, true, 0, 0, 0, 160000), chunk(4000, soft, true, true, 0, 4000, 4000)}},
        Script{"StopInSpeechWith3999TranscribesNothing",
               {reset(), chunk(3999, loud, true, true, 0, 3999, 0), flush(-1)}},
        Script{"StopInSpeechWith4000HandsItOver", {reset(), chunk(4000, loud, true, true, 0, 4000, 0), flush(4000)}},
        Script{"StopWhileListeningDiscardsThePreRoll",
               {reset(), chunk(4800, quiet, true, false, 4800, 0, 0), flush(-1),
                chunk(2048, loud, false, false, 0, 0, 0)}},
        Script{"SecondStartDropsTheOpenUtterance",
               {reset(), chunk(2048, quiet, true, false, 2048, 0, 0), chunk(6000, loud, true, true, 0, 8048, 0),
                reset(), flush(-1)}},
        Script{"GapEndsTheOpenUtteranceAndLaterSpeechStartsAfresh",
               {reset(), chunk(2048, quiet, true, false, 2048, 0, 0), chunk(6000, loud, true, true, 0, 8048, 0),
                gap(true, 8048), chunk(2048, loud, true, true, 0, 2048, 0)}},
        Script{"GapWithUnder4000CollectedHandsNothingOver",
               {reset(), chunk(3999, loud, true, true, 0, 3999, 0), gap(true, -1)}},
        Script{"GapWithExactly4000CollectedHandsThemOver",
               {reset(), chunk(4000, loud, true, true, 0, 4000, 0), gap(true, 4000)}},
        Script{"GapWhileListeningDropsThePreRoll",
               {reset(), chunk(4800, quiet, true, false, 4800, 0, 0), gap(true, -1),
                chunk(2048, loud, true, true, 0, 2048, 0)}},
        Script{"GapWhileIdleChangesNothing", {chunk(2048, loud, false, false, 0, 0, 0), gap(false, -1)}},
        Script{"EmptyChunkChangesNothing",
               {reset(), chunk(2048, loud, true, true, 0, 2048, 0), chunk(2048, soft, true, true, 0, 4096, 2048),
                chunk(0, loud, true, true, 0, 4096, 2048)}}),
    [](const ::testing::TestParamInfo<Script>& script) { return script.param.name; });

// --- contents and levels ---------------------------------------------------------------------------------

TEST_F(VoiceActivity, UtteranceIsTheLastPreRollThenTheChunksInCaptureOrder) {
    prime();
    vad.resetForListening();
    // The chunks are made before they are fed so that each keeps its own unique samples for the
    // final comparison.
    const Samples q1 = signal.chunk(3000, quiet), q2 = signal.chunk(3000, quiet), voiced = signal.chunk(2048, loud);
    const Samples tail[] = {signal.chunk(2048, soft), signal.chunk(2048, soft), signal.chunk(2048, soft),
                            signal.chunk(2048, soft)};
    vad.processSamples(q1);
    vad.processSamples(q2);
    vad.processSamples(voiced);
    std::optional<Samples> out;
    // The ASSERT_FALSE at the top of each pass checks that none of the first three soft chunks
    // emits; only the fourth reaches the hangover.
    for (const auto& t : tail) {
        ASSERT_FALSE(out);
        out = vad.processSamples(t);
    }
    ASSERT_TRUE(out);
    // The last 4800 of the 6000 quiet samples, the voiced chunk, and all four unvoiced chunks.
    Samples preRoll(q1.end() - 1800, q1.end());
    preRoll.insert(preRoll.end(), q2.begin(), q2.end());
    EXPECT_EQ(*out, concat({&preRoll, &voiced, &tail[0], &tail[1], &tail[2], &tail[3]}));
}

TEST_F(VoiceActivity, UtteranceAfterACutHoldsOnlyItsOwnChunks) {
    prime();
    vad.resetForListening();
    feed(4800, quiet);
    // 4800 + 155000 = 159800 stays under the 160000 cap, so nothing is emitted yet.
    ASSERT_FALSE(feed(155000, loud));
    ASSERT_TRUE(feed(2048, loud));  // 161848 samples: cut
    const Samples next = signal.chunk(4000, loud);
    vad.processSamples(next);
    // Nothing from before the cut, neither pre-roll nor earlier speech, is carried over: the stop
    // emits exactly these 4000 samples, which meets the minimum.
    EXPECT_EQ(vad.flushOnStop(), next);
}

TEST_F(VoiceActivity, RingKeepsThe35MostRecentLevelsAndSurvivesStartAndStop) {
    // 36 idle chunks with levels 0.004 to 0.039 in steps of 0.001; with a 35-slot ring the oldest
    // is dropped.
    for (int i = 0; i < 36; ++i) vad.processSamples(Samples(100, 0.004f + 0.001f * static_cast<float>(i)));
    ASSERT_EQ(vad.noiseFloorRing.size(), 35u);
    EXPECT_NEAR(vad.noiseFloorRing.front(), 0.005f, 1e-6f);  // the first level was pushed out
    EXPECT_NEAR(vad.noiseFloorRing.back(), 0.039f, 1e-6f);
    const auto before = vad.noiseFloorRing;
    vad.resetForListening();
    // Neither starting nor stopping clears the ring, so noise learned while idle still shapes the
    // next dictation's threshold.
    EXPECT_EQ(vad.noiseFloorRing, before);
    vad.flushOnStop();
    EXPECT_EQ(vad.noiseFloorRing, before);
    // The threshold at the start of dictation already reflects them: 3 × 0.005.
    vad.resetForListening();
    // 3 × 0.005 = 0.015 is above the 0.01 floor, so the ring decides here.
    EXPECT_NEAR(vad.threshold(), 0.015f, 1e-6f);
    // Each chunk pushes the oldest level out: 0.0179 is below 3 × 0.006, 0.03 above 3 × 0.007.
    vad.processSamples(Samples(2048, 0.0179f));
    EXPECT_FALSE(vad.inSpeech);
    vad.processSamples(Samples(2048, 0.03f));
    EXPECT_TRUE(vad.inSpeech);
}

TEST_F(VoiceActivity, EmptyChunkLeavesTheRingAlone) {
    feed(100, quiet);
    feed(0, loud);
    // A zero-length chunk has no level to push; the ring keeps only the entry from the 100-sample
    // chunk.
    EXPECT_EQ(vad.noiseFloorRing.size(), 1u);
}

TEST_F(VoiceActivity, DigitalSilenceIsUnvoicedAtTheAbsoluteFloor) {
    vad.resetForListening();
    feed(2048, 0.0f);
    EXPECT_EQ(vad.noiseFloorRing.back(), 0.0f);
    // 3 × 0.0 is below the absolute floor, so the floor 0.01 is the threshold.
    EXPECT_EQ(vad.threshold(), 0.01f);
    EXPECT_FALSE(vad.inSpeech);
    // Voiced only strictly above the threshold: a level exactly at the floor is not.
    const Samples atFloor{0.01f};
    // The RMS of a one-sample chunk is that sample's absolute value, so it compares exactly equal
    // to the floor.
    ASSERT_EQ(VoiceActivityDetector::rms(atFloor), 0.01f);
    vad.processSamples(atFloor);
    EXPECT_FALSE(vad.inSpeech);
    // The Signal factor is at least 1, so these samples are at or above 0.0101, while the ring
    // minimum stays 0.0.
    feed(2048, 0.0101f);
    EXPECT_TRUE(vad.inSpeech);
}

TEST_F(VoiceActivity, SteadyLevelEqualToTheRingMinimumIsUnvoiced) {
    // Loud enough for the absolute floor, but the chunk's own level is in the ring and 3 × it is above it.
    for (int i = 0; i < 40; ++i) feed(2048, 0.2f);
    vad.resetForListening();
    feed(2048, 0.2f);
    EXPECT_FALSE(vad.inSpeech);
    // The quietest chunk of the window is never voiced, even on an empty ring.
    VoiceActivityDetector fresh;
    fresh.resetForListening();
    // The chunk's own level enters the empty ring first, so the threshold is 3 × 0.5 = 1.5, which
    // 0.5 does not exceed.
    fresh.processSamples(Samples(2048, 0.5f));
    EXPECT_FALSE(fresh.inSpeech);
}

TEST_F(VoiceActivity, LevelIsSummedIn32BitFloatsInSampleOrder) {
    // After the first square (1), each 1e-8 is lost in a float sum; a wider or reordered sum would keep them.
    Samples chunk(10001, 1e-4f);
    chunk[0] = 1.0f;
    // Float epsilon is about 1.19e-7, so adding 1e-8 to 1 gives 1 again; the sum stays exactly 1
    // and the mean is 1/10001.
    EXPECT_EQ(VoiceActivityDetector::rms(chunk), std::sqrt(1.0f / 10001.0f));
    Samples reversed(chunk.rbegin(), chunk.rend());
    // In reverse order the 10000 small squares first add up to about 1e-4 before the 1 is added,
    // so they survive and the result differs.
    EXPECT_NE(VoiceActivityDetector::rms(reversed), VoiceActivityDetector::rms(chunk));
}

TEST(VoiceActivitySettings, MillisecondsBecomeCountsAt16kHz) {
    VoiceActivityDetector vad;
    // At 16 samples per millisecond these are 300 ms of pre-roll, 500 ms of hangover, a 250 ms
    // minimum and a 10 s maximum.
    EXPECT_EQ(vad.preRollSamples(), 4800);
    EXPECT_EQ(vad.hangoverSamples(), 8000);
    EXPECT_EQ(vad.minUtteranceSamples(), 4000);
    EXPECT_EQ(vad.maxUtteranceSamples(), 160000);
    EXPECT_EQ(vad.noiseFloorWindowSize, 35);
}

} // namespace
} // namespace quorvel
