// The manager with a scripted whisper.cpp and a microphone fed from memory: construction order, messages,
// decimation, start and stop ordering, transcription hand-off, and lifetime.
#include "QuorvelApp/dictation/DictationManager.h"

#include "QuorvelApp/input/InputStats.h"
#include "QuorvelApp/platform/RecordingEventSystem.h"
#include "QuorvelApp/platform/audio/MemoryAudioEngine.h"
#include "dictation/DictationTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::blockQueue;
using quorvel::testing::FakeWhisper;
using quorvel::testing::Journal;
using quorvel::testing::runMainQueueUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// quiet feeds the noise floor; loud is far enough above that floor to count as speech.
constexpr float quiet = 0.001f, loud = 0.1f;
// The path that make's pathForResource gives for the resource ggml-large-v3-turbo.bin.
const std::string modelPath = "/models/ggml-large-v3-turbo.bin";

struct Options {
    bool model = true;    // the resource exists
    bool loads = true;    // and whisper.cpp can load it
    // The memory engine's input rate and channel count; 16 kHz mono needs no decimation.
    AudioFormat format{16000, 1};
    // When set, the memory engine's start fails with this error.
    std::optional<AudioError> startError;
};

// Runs a manager against a scripted FakeWhisper and a MemoryAudioEngine that the test feeds
// directly. Every environment call is written to journal, keystrokes go to a recording event
// system, and main-queue work runs only when the test drains it.
class DictationManagerTest : public ::testing::Test {
protected:
    // Typed text reaches events only through main-queue steps, which the ManualMainQueue runs only
    // when a test drives it.
    void SetUp() override {
        setMainQueueBackend(main);
        setEventSystem(events);
    }
    void TearDown() override {
        // A manager's last owner can be a work item still running on its inference queue, so it may be
        // destroyed there after the test body; its stand-ins write into this fixture until it is gone.
        for (auto& destroyed : managersDestroyed_)
            EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready)
                << "a manager outlived its test";
        // Cleared only after every manager is gone, because a late destruction may still print or
        // type.
        setEventSystem(nullptr);
    }

    // Each call makes a new FakeWhisper and replaces the fixture's whisper. The lambdas capture
    // options by value because they outlive this call; they read engine through this when called,
    // so a test may replace engine before calling make.
    std::shared_ptr<DictationManager> make(Options options = {}) {
        whisper = std::make_shared<FakeWhisper>(journal, options.loads);
        DictationManager::Environment environment;
        environment.whisper = whisper;
        environment.makeAudioEngine = [this, options] {
            journal.add("make audio engine");
            return std::make_unique<MemoryAudioEngine>(options.format, options.startError, engine);
        };
        environment.pathForResource = [this, options](std::string_view name,
                                                      std::string_view type) -> std::optional<std::string> {
            journal.add("resource " + std::string(name) + "." + std::string(type));
            if (!options.model) return std::nullopt;
            return "/models/" + std::string(name) + "." + std::string(type);
        };
        // The print function owns the lifetime token, so the promise is set only when the
        // environment is destroyed with its manager.
        environment.print = [this, lifetime = lifetimeToken()](const std::string& line) {
            journal.add("print " + line);
        };
        auto manager = DictationManager::create(std::move(environment));
        // An empty sync waits until the warm-up queued at construction has finished, so tests
        // start with its call already journalled.
        manager->inferenceQueue().sync([] {});  // the warm-up takes no scripted result
        return manager;
    }

    // Only the print entries, with their prefix removed.
    std::vector<std::string> printed() const { return journal.startingWith("print "); }

    // One tap buffer: `level` on the first channel, something louder on any other.
    bool feed(std::uint32_t frames, float level, std::uint32_t channels = 1) {
        // Channels other than the first are 0.5, so any use of them would change the levels the
        // detector sees.
        std::vector<std::vector<float>> data(channels, std::vector<float>(frames, 0.5f));
        data[0].assign(frames, level);
        // Returns false when no tap is installed, as after destruction.
        return MemoryAudioEngine::feed(*engine, AudioPCMBuffer::floats(std::move(data)));
    }
    // 35 quiet chunks: threshold at the absolute floor.
    void prime() {
        // 35 chunks of 2048 quiet samples.
        for (int i = 0; i < 35; ++i) feed(2048, quiet);
    }
    // The copy is taken on the voice-activity queue, so it waits for every chunk queued before it
    // and sees no half-handled chunk.
    static VoiceActivityDetector vadState(DictationManager& manager) {
        std::optional<VoiceActivityDetector> copy;
        manager.vadQueue().sync([&] { copy.emplace(manager.voiceActivity()); });
        return *copy;
    }
    // The voice-activity queue goes first because its work can queue transcriptions on the
    // inference queue.
    static void settle(DictationManager& manager) {
        manager.vadQueue().sync([] {});
        manager.inferenceQueue().sync([] {});
    }
    // Only key-down events are read, so each down/up pair is counted once.
    std::u16string typed() const {
        std::u16string text;
        for (const auto& event : events->events())
            if (event.type == EventType::keyDown) text += event.unicode;
        return text;
    }

    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    std::shared_ptr<RecordingEventSystem> events = std::make_shared<RecordingEventSystem>();
    std::shared_ptr<MemoryAudioEngine::Record> engine = std::make_shared<MemoryAudioEngine::Record>();
    Journal journal;
    std::shared_ptr<FakeWhisper> whisper;

    // Held by a manager's environment, the last thing its destruction releases: TearDown waits for it.
    std::shared_ptr<void> lifetimeToken() {
        // A null pointer with a custom deleter: the deleter runs when the last copy goes and
        // fulfils the promise that TearDown waits on.
        auto destroyed = std::make_shared<std::promise<void>>();
        managersDestroyed_.push_back(destroyed->get_future());
        return std::shared_ptr<void>(nullptr, [destroyed](void*) { destroyed->set_value(); });
    }

private:
    std::vector<std::future<void>> managersDestroyed_;
};

// --- construction ---------------------------------------------------------------------------------------

TEST_F(DictationManagerTest, LoadsTheModelThenStartsTheMicrophoneThenQueuesTheWarmUp) {
    // 48 kHz stereo exercises decimation and shows the tap keeps the input's own format.
    auto manager = make({.format = {48000, 2}});
    settle(*manager);
    EXPECT_THAT(journal.entries(),
                ElementsAre("resource ggml-large-v3-turbo.bin", "whisper init " + modelPath, "make audio engine",
                            "print [Dictation] Audio engine running (noise floor tracking)", "whisper full 16000",
                            "print [Dictation] Whisper warmed up"));
    // A 4096-frame tap is installed before the engine is prepared and started.
    EXPECT_THAT(engine->log(), ElementsAre("installTap 4096", "prepare", "start"));
    EXPECT_EQ(engine->tapFormat.sampleRate, 48000);  // the input's own format
    const auto calls = whisper->calls();
    ASSERT_EQ(calls.size(), 1u);
    // The warm-up is one second of silence at 16 kHz: 16000 zero samples.
    EXPECT_EQ(calls[0].samples, std::vector<float>(16000, 0.0f));  // one second of silence
    EXPECT_EQ(calls[0].context, whisper->context());
    EXPECT_EQ(manager->inferenceQueue().label(), "dictation.inference");
    EXPECT_EQ(manager->inferenceQueue().qos(), QoS::userInitiated);
    EXPECT_EQ(manager->vadQueue().label(), "dictation.vad");
    EXPECT_EQ(manager->vadQueue().qos(), QoS::unspecified);
}

TEST_F(DictationManagerTest, WithoutTheModelResourceEveryStartIsRefused) {
    // Without the model the manager still starts the microphone, but it refuses every start and
    // does no warm-up.
    auto manager = make({.model = false});
    manager->startListening();
    manager->stopListening();
    settle(*manager);
    EXPECT_THAT(printed(), ElementsAre("[Dictation] No whisper model found. Place in app bundle Resources.",
                                       "[Dictation] Audio engine running (noise floor tracking)",
                                       "[Dictation] Cannot start: no whisper model loaded", "[Dictation] Stopped"));
    EXPECT_TRUE(whisper->calls().empty());  // no warm-up either
    EXPECT_THAT(engine->log(), ElementsAre("installTap 4096", "prepare", "start"));  // the microphone still runs
}

TEST_F(DictationManagerTest, AModelThatDoesNotLoadIsNamedAndDictationStaysOff) {
    // Both failures are reported, each on its own line, and then the start is refused.
    auto manager = make({.loads = false, .startError = AudioError{"device busy"}});
    manager->startListening();
    settle(*manager);
    EXPECT_THAT(printed(), ElementsAre("[Dictation] Failed to initialize whisper model at: " + modelPath,
                                       "[Dictation] Failed to start audio engine: device busy",
                                       "[Dictation] Cannot start: no whisper model loaded"));
    EXPECT_TRUE(whisper->calls().empty());
}

TEST_F(DictationManagerTest, AMicrophoneThatFailsLeavesAWorkingManager) {
    auto manager = make({.startError = AudioError{"The audio input device could not be opened"}});
    settle(*manager);
    manager->startListening();
    settle(*manager);
    EXPECT_THAT(printed(), ElementsAre("[Dictation] Failed to start audio engine: The audio input device could not be opened",
                                       "[Dictation] Whisper warmed up", "[Dictation] Started"));
    // The microphone failed, yet the start still took effect on the detector.
    EXPECT_TRUE(vadState(*manager).collecting);
}

// Uses the real environment: QUORVEL_RESOURCES points at an empty folder, so no model is found,
// and QUORVEL_MICROPHONE=none gives no input. setenv's 1 overwrites any value already set.
TEST_F(DictationManagerTest, MessagesGoToStandardOutputOneLineEach) {
    const auto empty = std::filesystem::temp_directory_path() / "quorvel-dictation-no-resources";
    std::filesystem::create_directories(empty);
    setenv("QUORVEL_RESOURCES", empty.c_str(), 1);
    setenv("QUORVEL_MICROPHONE", "none", 1);
    ::testing::internal::CaptureStdout();
    {
        // The inner block destroys the manager before the capture is read, so every line it prints
        // is included.
        auto manager = DictationManager::create();
        manager->startListening();
        manager->stopListening();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Dictation] No whisper model found. Place in app bundle Resources.\n"
              "[Dictation] Failed to start audio engine: no audio input (QUORVEL_MICROPHONE=none)\n"
              "[Dictation] Cannot start: no whisper model loaded\n"
              "[Dictation] Stopped\n");
}

// --- the tap ---------------------------------------------------------------------------------------------

TEST(Decimation, StepIsTheTruncatedRatioToSixteenKilohertzAtLeastOne) {
    // The step is the rate divided by 16000, truncated: 44100 gives 2.76 and so 2, 22050 gives 1.
    // Zero and negative rates give 1.
    const std::pair<double, int> cases[] = {{48000, 3}, {44100, 2}, {32000, 2}, {16000, 1}, {8000, 1},
                                            {96000, 6}, {22050, 1}, {0, 1},     {-48000, 1}};
    for (auto [rate, step] : cases) EXPECT_EQ(decimationStep(rate), step) << rate;
    // NaN gives 1, and infinity saturates to the largest int.
    EXPECT_EQ(decimationStep(std::numeric_limits<double>::quiet_NaN()), 1);
    EXPECT_EQ(decimationStep(std::numeric_limits<double>::infinity()), std::numeric_limits<int>::max());
}

TEST(Decimation, KeepsEveryStepthSampleOfTheFirstChannel) {
    std::vector<float> first(4096), second(4096, -1.0f);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<float>(i);
    const auto buffer = AudioPCMBuffer::floats({first, second});
    // Step 3 keeps indexes 0, 3, …, 4095: ceil(4096 / 3) = 1366 samples.
    const std::pair<int, std::size_t> cases[] = {{3, 1366}, {2, 2048}, {1, 4096}};
    for (auto [step, length] : cases) {
        auto chunk = decimateFirstChannel(buffer, step);
        ASSERT_TRUE(chunk);
        ASSERT_EQ(chunk->size(), length) << step;
        // first[i] = i, so each kept value equals its index times the step, and the second
        // channel's -1 never appears.
        for (std::size_t i = 0; i < chunk->size(); ++i) ASSERT_EQ((*chunk)[i], static_cast<float>(i * step));
    }
    // Empty channels still give a chunk, which is handed on empty.
    const auto empty = decimateFirstChannel(AudioPCMBuffer::floats({{}, {}}), 3);
    ASSERT_TRUE(empty);  // an empty chunk, still handed on
    EXPECT_TRUE(empty->empty());
    // A buffer without float data gives no chunk, so it is dropped.
    EXPECT_FALSE(decimateFirstChannel(AudioPCMBuffer::withoutFloatData(4096), 1));  // dropped
}

// 48000 gives step 3 and 1366 samples, 44100 gives step 2 and 2048, 16000 keeps all 4096.
TEST_F(DictationManagerTest, ChunksReachVoiceActivityDecimatedByTheInputRate) {
    const std::pair<double, std::size_t> cases[] = {{48000, 1366}, {44100, 2048}, {16000, 4096}};
    for (auto [rate, length] : cases) {
        // A new record for each rate, so each manager's tap is installed on a fresh engine.
        engine = std::make_shared<MemoryAudioEngine::Record>();
        auto manager = make({.format = {rate, 2}});
        manager->startListening();
        feed(4096, quiet, 2);  // the first chunk is the ring's minimum: unvoiced, into the pre-roll
        const auto state = vadState(*manager);
        // Each rate's decimated length must equal its number of samples in the pre-roll.
        EXPECT_EQ(state.preRollBuffer.size(), length) << rate;
        EXPECT_EQ(state.preRollBuffer, std::vector<float>(length, quiet)) << "first channel only";
    }
}

// A zero-frame buffer and one without float data must add no entry to the noise-floor ring.
TEST_F(DictationManagerTest, BuffersWithoutSamplesChangeNothing) {
    auto manager = make();
    feed(2048, quiet);
    feed(0, loud);
    MemoryAudioEngine::feed(*engine, AudioPCMBuffer::withoutFloatData(4096));
    // Only the 2048-sample quiet chunk added an entry.
    EXPECT_EQ(vadState(*manager).noiseFloorRing.size(), 1u);
}

// --- start and stop --------------------------------------------------------------------------------------

TEST_F(DictationManagerTest, ARefusedStartDoesNotTouchTheVoiceActivityQueue) {
    auto manager = make({.model = false});
    feed(2048, quiet);
    // blockQueue holds the queue until the returned promise is set.
    auto gate = blockQueue(manager->vadQueue());
    auto start = std::async(std::launch::async, [&] { manager->startListening(); });
    // A refused start must not queue work on the voice-activity queue, so it returns while that
    // queue is blocked.
    EXPECT_EQ(start.wait_for(10s), std::future_status::ready);  // did not wait for the blocked queue
    gate.set_value();
    // The chunk queued before the gate was still handled, but collecting never began.
    const auto state = vadState(*manager);
    EXPECT_FALSE(state.collecting);
    EXPECT_EQ(state.noiseFloorRing.size(), 1u);
}

TEST_F(DictationManagerTest, StartReturnsOnlyAfterEveryChunkQueuedBeforeIt) {
    auto manager = make();
    prime();
    auto gate = blockQueue(manager->vadQueue());
    // These loud chunks were queued before the start.
    for (int i = 0; i < 3; ++i) feed(2048, loud);  // queued behind the gate, while idle
    auto start = std::async(std::launch::async, [&] { manager->startListening(); });
    // Still blocked after 200 ms, which shows startListening waits on the voice-activity queue.
    EXPECT_EQ(start.wait_for(200ms), std::future_status::timeout);
    EXPECT_THAT(printed(), ::testing::Not(::testing::Contains("[Dictation] Started")));
    gate.set_value();
    start.get();
    EXPECT_EQ(printed().back(), "[Dictation] Started");
    // The loud chunks were handled before the reset: in the ring, but in no utterance.
    const auto state = vadState(*manager);
    // The loud chunks reached the ring, since they were handled before the reset.
    EXPECT_NEAR(state.noiseFloorRing.back(), loud, 1e-5f);
    EXPECT_TRUE(state.collecting);
    EXPECT_FALSE(state.inSpeech);
    EXPECT_TRUE(state.preRollBuffer.empty());
}

// Repeating a start prints "Started" again and throws away the open utterance, so the stop has
// nothing to transcribe.
TEST_F(DictationManagerTest, TwoStartsPrintStartedTwiceAndTheSecondDropsTheOpenUtterance) {
    auto manager = make();
    prime();
    settle(*manager);
    manager->startListening();
    // 8000 loud samples after priming open an utterance.
    feed(8000, loud);
    ASSERT_TRUE(vadState(*manager).inSpeech);
    manager->startListening();
    manager->stopListening();
    settle(*manager);
    EXPECT_THAT(printed(), ElementsAre("[Dictation] Audio engine running (noise floor tracking)",
                                       "[Dictation] Whisper warmed up", "[Dictation] Started",
                                       "[Dictation] Started", "[Dictation] Stopped"));
    EXPECT_EQ(whisper->calls().size(), 1u);  // the warm-up only
}

// Stop prints and returns without waiting for the voice-activity queue; the flush of the open
// utterance runs once the queue is released.
TEST_F(DictationManagerTest, StopReturnsAndPrintsBeforeTheFlushThenTheOpenUtteranceIsTyped) {
    auto manager = make();
    prime();
    manager->startListening();
    feed(4000, loud);
    // One scripted result: status 0 and a single segment.
    whisper->script({0, {" Still here."}});
    settle(*manager);
    auto gate = blockQueue(manager->vadQueue());
    auto stop = std::async(std::launch::async, [&] { manager->stopListening(); });
    EXPECT_EQ(stop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(printed().back(), "[Dictation] Stopped");
    EXPECT_EQ(whisper->calls().size(), 1u);  // the flush has not run
    gate.set_value();
    ASSERT_TRUE(whisper->waitForCalls(2));
    // Exactly the 4000 loud samples, with no pre-roll, because nothing quiet came after the start.
    EXPECT_EQ(whisper->calls()[1].samples, std::vector<float>(4000, loud));
    // Runs main-queue steps until text is typed, or gives up and returns false.
    EXPECT_TRUE(runMainQueueUntil(*main, [&] { return !typed().empty(); }));
    EXPECT_EQ(typed(), u"Still here. ");
    EXPECT_FALSE(vadState(*manager).collecting);
}

// Two results scripted in order: one for the utterance cut off by the break, one for the speech
// after it.
TEST_F(DictationManagerTest, ACaptureBreakEndsTheOpenUtteranceOnceAndLaterSpeechStandsAlone) {
    auto manager = make();
    prime();
    manager->startListening();
    whisper->script({0, {" Before the gap."}});
    whisper->script({0, {" After it."}});
    for (int i = 0; i < 3; ++i) feed(2048, quiet);  // the pre-roll
    for (int i = 0; i < 3; ++i) feed(2048, loud);
    // interrupt simulates a break in capture; it returns false when nothing handles it.
    ASSERT_TRUE(MemoryAudioEngine::interrupt(*engine)) << "the manager handles no break in capture";
    ASSERT_TRUE(whisper->waitForCalls(2)) << "the open utterance was not handed over at the break";
    // The pre-roll keeps 4800 of the 6144 quiet samples fed, and the three loud chunks follow.
    EXPECT_EQ(whisper->calls()[1].count, 4800 + 3 * 2048);
    // Speech after the break: no pre-roll from before it, nothing of the first utterance.
    feed(2048, loud);
    for (int i = 0; i < 4; ++i) feed(2048, quiet);
    ASSERT_TRUE(whisper->waitForCalls(3));
    // One loud chunk plus the four quiet chunks that end it: 5 × 2048. The break cleared the
    // pre-roll.
    EXPECT_EQ(whisper->calls()[2].samples.size(), 5u * 2048);
    // The utterance starts at the loud chunk, which shows no pre-roll from before the break.
    EXPECT_EQ(whisper->calls()[2].samples.front(), loud);
    manager->stopListening();
    settle(*manager);
    // Only the warm-up and the two utterances; nothing was left to flush at stop.
    EXPECT_EQ(whisper->calls().size(), 3u);  // the stop flush finds nothing left
    ASSERT_TRUE(runMainQueueUntil(*main, [&] { return typed() == u"Before the gap. After it. "; })) << "typed: "
        << std::string(typed().begin(), typed().end());
}

// --- transcription ----------------------------------------------------------------------------------------

TEST_F(DictationManagerTest, AnUtteranceIsTranscribedCleanedAndTypedWithOneSpace) {
    auto manager = make();
    prime();
    manager->startListening();
    // The null segment is skipped and "[Music]" removed, the leading space is trimmed, and one
    // space is added: "Hello world. " is 13 characters and 13 keystrokes.
    whisper->script({0, {" Hello", nullptr, " world. [Music]"}});
    const auto before = InputStats::shared().keystrokeCount.get();
    for (int i = 0; i < 3; ++i) feed(2048, quiet);  // the pre-roll
    feed(2048, loud);
    for (int i = 0; i < 4; ++i) feed(2048, quiet);  // 8192 unvoiced samples end it
    ASSERT_TRUE(whisper->waitForCalls(2));
    ASSERT_TRUE(runMainQueueUntil(*main, [&] { return !typed().empty(); }));
    EXPECT_EQ(typed(), u"Hello world. ");
    const auto keys = events->events();
    // The whole text goes in one key-down and one key-up event.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0].keyDown);
    EXPECT_FALSE(keys[1].keyDown);
    EXPECT_EQ(InputStats::shared().keystrokeCount.get() - before, 13);
    // The utterance: 4800 samples of pre-roll, the voiced chunk and the four unvoiced ones.
    EXPECT_EQ(whisper->calls()[1].count, 4800 + 5 * 2048);
}

// Every call, warm-up included, must use greedy defaults changed only in the fields checked first.
TEST_F(DictationManagerTest, DecodingUsesGreedyDefaultsWithOnlyTheListedChanges) {
    auto manager = make();
    prime();
    manager->startListening();
    feed(4000, loud);
    manager->stopListening();
    ASSERT_TRUE(whisper->waitForCalls(2));
    // The library's own greedy defaults, to compare every field not listed above.
    const auto defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    for (const auto& call : whisper->calls()) {  // the warm-up and the transcription alike
        const auto& p = call.params;
        EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
        EXPECT_EQ(p.n_threads, 4);
        EXPECT_TRUE(p.no_timestamps);
        EXPECT_TRUE(p.single_segment);
        EXPECT_FALSE(p.print_special);
        EXPECT_FALSE(p.print_progress);
        EXPECT_FALSE(p.print_realtime);
        EXPECT_FALSE(p.print_timestamps);
        ASSERT_NE(p.language, nullptr);
        EXPECT_STREQ(p.language, "en");
        // Everything else as the library sets it.
        EXPECT_EQ(p.n_max_text_ctx, defaults.n_max_text_ctx);
        EXPECT_EQ(p.offset_ms, defaults.offset_ms);
        EXPECT_EQ(p.duration_ms, defaults.duration_ms);
        EXPECT_EQ(p.translate, defaults.translate);
        EXPECT_EQ(p.no_context, defaults.no_context);
        EXPECT_EQ(p.token_timestamps, defaults.token_timestamps);
        EXPECT_EQ(p.max_len, defaults.max_len);
        EXPECT_EQ(p.max_tokens, defaults.max_tokens);
        EXPECT_EQ(p.audio_ctx, defaults.audio_ctx);
        EXPECT_EQ(p.detect_language, defaults.detect_language);
        EXPECT_EQ(p.suppress_blank, defaults.suppress_blank);
        EXPECT_EQ(p.suppress_nst, defaults.suppress_nst);
        EXPECT_EQ(p.temperature, defaults.temperature);
        EXPECT_EQ(p.temperature_inc, defaults.temperature_inc);
        EXPECT_EQ(p.entropy_thold, defaults.entropy_thold);
        EXPECT_EQ(p.logprob_thold, defaults.logprob_thold);
        EXPECT_EQ(p.no_speech_thold, defaults.no_speech_thold);
        EXPECT_EQ(p.greedy.best_of, defaults.greedy.best_of);
        EXPECT_EQ(p.beam_search.beam_size, defaults.beam_search.beam_size);
        EXPECT_EQ(p.initial_prompt, nullptr);
        EXPECT_EQ(p.prompt_tokens, nullptr);
        EXPECT_EQ(p.new_segment_callback, nullptr);
        EXPECT_EQ(p.progress_callback, nullptr);
        EXPECT_EQ(p.encoder_begin_callback, nullptr);
        EXPECT_EQ(p.abort_callback, nullptr);
        EXPECT_EQ(p.logits_filter_callback, nullptr);
        EXPECT_EQ(p.vad, defaults.vad);
    }
}

// Results are used in order. A failed status, no segments, and only bracketed noise type nothing;
// "Second..." is typed without its dots.
TEST_F(DictationManagerTest, NothingIsTypedForFailuresOrEmptyTranscriptsAndTheRestInOrder) {
    auto manager = make();
    prime();
    manager->startListening();
    whisper->script({1, {" Lost."}});           // recognition failed
    whisper->script({0, {}});                   // no segments
    whisper->script({0, {" [Music]", " (applause)"}});
    whisper->script({0, {" First."}});
    whisper->script({0, {" Second..."}});
    // Each utterance is 4000 loud samples, then four quiet chunks of 2048 to end it.
    for (int utterance = 0; utterance < 5; ++utterance) {
        feed(4000, loud);
        for (int i = 0; i < 4; ++i) feed(2048, quiet);
    }
    // Six calls: the warm-up and the five utterances.
    ASSERT_TRUE(whisper->waitForCalls(6));
    settle(*manager);
    // 14 is the length of "First. Second ".
    ASSERT_TRUE(runMainQueueUntil(*main, [&] { return typed().size() >= 14; }));
    // Runs whatever main-queue work is left, so any extra text would show in the comparison.
    main->drain();
    EXPECT_EQ(typed(), u"First. Second ");
}

// deliverText is static: it adds one space and queues typing on the main queue. "Olá " is four
// UTF-16 units and four keystrokes.
TEST_F(DictationManagerTest, DeliverTextAppendsOneSpaceAndTypesOnTheMainQueue) {
    const auto before = InputStats::shared().keystrokeCount.get();
    DictationManager::deliverText("Olá");
    EXPECT_TRUE(events->events().empty());  // typeText queues its step
    main->drain();
    EXPECT_EQ(typed(), u"Olá ");
    EXPECT_EQ(InputStats::shared().keystrokeCount.get() - before, 4);
}

// --- lifetime ---------------------------------------------------------------------------------------------

TEST_F(DictationManagerTest, DestructionRemovesTheTapStopsTheEngineThenFreesTheModel) {
    auto manager = make();
    settle(*manager);
    manager.reset();
    // Destruction removes the tap, stops the engine and destroys it, then frees the model last.
    EXPECT_THAT(engine->log(), ElementsAre("installTap 4096", "prepare", "start", "removeTap", "stop", "destroyed"));
    EXPECT_EQ(journal.entries().back(), "whisper free");
    EXPECT_FALSE(feed(2048, loud));  // no tap left
}

// A chunk in the voice-activity queue holds the manager strongly, so the manager is destroyed only
// after that chunk runs.
TEST_F(DictationManagerTest, TheTapHandOffKeepsTheManagerUntilItsChunkIsProcessed) {
    auto manager = make();
    settle(*manager);
    std::weak_ptr<DictationManager> watch = manager;
    auto gate = blockQueue(manager->vadQueue());
    feed(2048, loud);
    manager.reset();
    // The queued chunk still holds a strong reference.
    EXPECT_FALSE(watch.expired());
    // Only installTap, prepare and start: nothing has been torn down.
    EXPECT_TRUE(engine->log().size() == 3u);  // not destroyed yet
    gate.set_value();
    // The chunk runs, drops the last reference, and the manager goes from the voice-activity queue's thread.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls for up to ten seconds for the destruction on the queue's thread.
    while (journal.entries().back() != "whisper free" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(journal.entries().back(), "whisper free");
}

// A stop's flush holds the manager only weakly, so if the manager is released first, the flush
// transcribes nothing.
TEST_F(DictationManagerTest, AFlushQueuedBeforeReleaseDoesNothingAfterIt) {
    auto manager = make();
    prime();
    manager->startListening();
    feed(6000, loud);
    settle(*manager);
    std::weak_ptr<DictationManager> watch = manager;
    auto gate = blockQueue(manager->vadQueue());
    manager->stopListening();  // the flush waits behind the gate, holding the manager weakly
    auto release = std::async(std::launch::async, [&] { manager.reset(); });
    while (!watch.expired()) std::this_thread::yield();
    gate.set_value();
    release.get();
    // Only the warm-up call: the flush found no manager.
    EXPECT_EQ(whisper->calls().size(), 1u);  // the warm-up only: the 6000 samples were never transcribed
    EXPECT_EQ(journal.entries().back(), "whisper free");
}

TEST_F(DictationManagerTest, AWarmUpRunningAtReleaseKeepsTheModelAndLaterTranscriptionsDoNothing) {
    // The warm-up holds the manager while it runs; a transcription queued behind it finds it gone.
    std::promise<void> warmUpGate;
    std::shared_ptr<DictationManager> manager;
    {
        auto fake = std::make_shared<FakeWhisper>(journal, true);
        // The fake's next call, which is the warm-up, waits until this promise is set.
        warmUpGate = fake->holdNextCall();
        DictationManager::Environment environment;
        environment.whisper = fake;
        environment.makeAudioEngine = [this] {
            return std::make_unique<MemoryAudioEngine>(AudioFormat{16000, 1}, std::nullopt, engine);
        };
        environment.pathForResource = [](std::string_view, std::string_view) {
            return std::optional<std::string>(modelPath);
        };
        environment.print = [this, lifetime = lifetimeToken()](const std::string& line) {
            journal.add("print " + line);
        };
        whisper = fake;
        manager = DictationManager::create(std::move(environment));
    }
    // The warm-up has begun and is now held.
    ASSERT_TRUE(whisper->waitForCalls(1));
    prime();
    manager->startListening();
    feed(6000, loud);
    manager->stopListening();  // queues a transcription behind the held warm-up
    // Waits until the stop's voice-activity work has run and queued its transcription.
    manager->vadQueue().sync([] {});
    std::weak_ptr<DictationManager> watch = manager;
    manager.reset();
    // The running warm-up still holds the manager.
    EXPECT_FALSE(watch.expired());
    // The model is not freed while the warm-up uses it.
    EXPECT_EQ(journal.startingWith("whisper free").size(), 0u);
    warmUpGate.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (journal.startingWith("whisper free").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Once the warm-up ends, the model is freed exactly once.
    EXPECT_EQ(journal.startingWith("whisper free").size(), 1u);
    // The transcription queued behind the warm-up never reached whisper.
    EXPECT_EQ(whisper->calls().size(), 1u);
    EXPECT_EQ(printed().back(), "[Dictation] Whisper warmed up");
}

} // namespace
} // namespace quorvel
