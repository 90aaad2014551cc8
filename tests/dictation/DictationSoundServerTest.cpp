// Dictation through the sound-server microphone with the real tiny model, while a private PulseAudio comes
// late, is killed in the middle of an utterance and started again (once, and twenty times), or switches its
// default source. Speech is fed into the server's pipe sources at real-time pace.
#include "QuorvelApp/dictation/DictationManager.h"

#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/RecordingEventSystem.h"
#include "QuorvelApp/platform/audio/FileAudioEngine.h"
#include "support/PrivatePulseAudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulseAudio;

// Every source is fed at 48 kHz. speech() scales the media up to this rate, and a 16 kHz source
// gets one sample in three of it.
constexpr int sourceRate = 48000;

std::string lower(std::string text) {
    // Each char is cast to unsigned char before std::tolower, because passing a negative char
    // value to it is undefined behaviour.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    // Each search restarts one character after the last match, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// A media file's first channel at the source's 48 kHz (16 kHz files have each sample repeated three times,
// which the 48 kHz tap's decimation by 3 turns back into the original samples).
std::vector<float> speech(const std::string& file) {
    const char* media = std::getenv("QUORVEL_MEDIA");
    WavAudio audio;
    // readWavFile reports failure with a true result. The empty vector then makes SetUp skip the
    // test.
    if (readWavFile((std::filesystem::path(media ? media : ".media") / file).string(), audio)) return {};
    // For a 16 kHz file this is 48000 / 16000 = 3 copies of each sample; a 48 kHz file gets 1.
    const auto repeat = static_cast<std::size_t>(sourceRate / audio.format.sampleRate);
    std::vector<float> samples;
    for (float sample : audio.channels[0]) samples.insert(samples.end(), repeat, sample);
    return samples;
}

// The real engine, with its buffers and breaks counted on their way to the manager.
class CountedEngine : public AudioEngine {
public:
    // The wrapped tap and interruption callbacks increment these while the test polls them from
    // its own loop, hence atomics.
    struct Counts {
        std::atomic<std::size_t> buffers{0}, interruptions{0};
    };
    // make() builds a new CountedEngine each time the manager asks for an engine. All of them
    // share one Counts, so totals carry across engine restarts.
    CountedEngine(std::unique_ptr<AudioEngine> engine, std::shared_ptr<Counts> counts)
        : engine_(std::move(engine)), counts_(std::move(counts)) {}
    AudioFormat inputFormat() override { return engine_->inputFormat(); }
    void installTap(std::uint32_t size, AudioFormat format, AudioTapBlock block) override {
        // The callback captures the shared counts by value rather than through this. It counts
        // each buffer before forwarding it unchanged.
        engine_->installTap(size, format, [counts = counts_, block](const AudioPCMBuffer& buffer, const AudioTime& time) {
            ++counts->buffers;
            block(buffer, time);
        });
    }
    void removeTap() override { engine_->removeTap(); }
    void setInterruptionHandler(std::function<void()> handler) override {
        // Each interruption is counted before the manager's handler runs, so a test that polls the
        // count sees it no earlier than the manager is told.
        engine_->setInterruptionHandler([counts = counts_, handler] {
            ++counts->interruptions;
            handler();
        });
    }
    std::optional<AudioError> start() override { return engine_->start(); }
    void stop() override { engine_->stop(); }

private:
    std::unique_ptr<AudioEngine> engine_;
    std::shared_ptr<Counts> counts_;
};

// The real whisper.cpp, with the length of every utterance it is given.
class MeasuredWhisper : public WhisperApi {
public:
    whisper_context* initFromFile(const char* path) override { return real_->initFromFile(path); }
    whisper_full_params fullDefaultParams(whisper_sampling_strategy strategy) override {
        return real_->fullDefaultParams(strategy);
    }
    // Records the sample count of each utterance under the mutex, since counts() may read the list
    // while inference is calling full.
    int full(whisper_context* context, whisper_full_params params, const float* samples, int count) override {
        {
            std::lock_guard lock(mutex_);
            counts_.push_back(count);
        }
        return real_->full(context, params, samples, count);
    }
    int fullNSegments(whisper_context* context) override { return real_->fullNSegments(context); }
    const char* fullGetSegmentText(whisper_context* context, int segment) override {
        return real_->fullGetSegmentText(context, segment);
    }
    void free(whisper_context* context) override { real_->free(context); }
    // Returns a copy taken under the lock, so callers can iterate without holding the mutex.
    std::vector<int> counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    std::shared_ptr<WhisperApi> real_ = whisperLibrary();
    std::mutex mutex_;
    std::vector<int> counts_;
};

class DictationSoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips when the sound server binary or either speech file is absent, before any global
        // backend is installed.
        if (!PrivatePulseAudio::installed()) GTEST_SKIP() << "pulseaudio is not installed";
        jfk = speech("jfk.wav");
        hello = speech("dictation-48k.wav");
        if (jfk.empty() || hello.empty()) GTEST_SKIP() << "speech media missing: run scripts/setup";
        ::unsetenv("QUORVEL_MICROPHONE");
        setMainQueueBackend(main);
        setEventSystem(events);
    }
    void TearDown() override {
        manager.reset();
        setEventSystem(nullptr);
    }

    void make() {
        DictationManager::Environment environment;
        environment.whisper = whisper;
        // The factory wraps every real engine the manager creates, so a restarted engine is
        // counted like the first.
        environment.makeAudioEngine = [counts = counts] {
            return std::make_unique<CountedEngine>(makeAudioEngine(), counts);
        };
        environment.print = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            printed.push_back(line);
        };
        manager = DictationManager::create(std::move(environment));
        // An empty sync returns only after everything create() queued on the inference queue has
        // run.
        manager->inferenceQueue().sync([] {});
    }

    // Joins the characters of key-down events only; anything outside ASCII becomes '?'.
    std::string typed() {
        std::string text;
        for (const auto& event : events->events())
            if (event.keyDown)
                for (char16_t c : event.unicode) text += c < 0x80 ? static_cast<char>(c) : '?';
        return text;
    }
    // Runs the main queue until `done` holds; false after `within`.
    bool until(const std::function<bool()>& done, std::chrono::seconds within = 90s) {
        // Work posted to the ManualMainQueue runs only when drained, so this loop is what lets
        // typing happen while the test waits.
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            main->drain();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool buffersFlow() {
        // Needs three buffers beyond those already counted, so buffers that arrived before a
        // restart don't satisfy it.
        const std::size_t before = counts->buffers;
        return until([&] { return counts->buffers >= before + 3; }, 60s);
    }
    // The sentence "Hello world, this is a dictation test.", as far as the tiny model reliably hears it.
    bool sentenceTyped() {
        return until([&] {
            const auto text = lower(typed());
            // Both words must appear, in any case and anywhere in the typed text.
            return text.find("world") != std::string::npos && text.find("test") != std::string::npos;
        });
    }

    std::vector<float> jfk, hello;
    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    std::shared_ptr<RecordingEventSystem> events = std::make_shared<RecordingEventSystem>();
    std::shared_ptr<MeasuredWhisper> whisper = std::make_shared<MeasuredWhisper>();
    std::shared_ptr<CountedEngine::Counts> counts = std::make_shared<CountedEngine::Counts>();
    std::mutex mutex;
    std::vector<std::string> printed;
    std::shared_ptr<DictationManager> manager;
};

TEST_F(DictationSoundServer, AServerStartedAfterTheProgramIsUsedForDictation) {
    // The server is configured but not started, so the manager first finds no input device.
    PrivatePulseAudio pulse({{"microphone", sourceRate}});
    pulse.feed();
    make();
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(printed.empty());
        // The first printed line must be this failure from make().
        EXPECT_EQ(printed.front(), "[Dictation] Failed to start audio engine: No audio input device");
    }
    manager->startListening();
    // Listening goes on for five seconds with no device before the server appears.
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(pulse.start());
    ASSERT_TRUE(buffersFlow()) << "the microphone was not taken up once the server came";
    pulse.play("microphone", hello);
    EXPECT_TRUE(sentenceTyped()) << "typed: '" << typed() << "'";
    manager->stopListening();
}

TEST_F(DictationSoundServer, AServerKilledInAnUtteranceLosesNothingAndJoinsNothing) {
    PrivatePulseAudio pulse({{"microphone", sourceRate}});
    ASSERT_TRUE(pulse.start());
    pulse.feed();
    make();
    manager->startListening();
    ASSERT_TRUE(buffersFlow());
    // "And so my fellow Americans, ask not ..." is cut after 4 s, in the middle of speech.
    pulse.play("microphone", jfk);
    // Four seconds into the recording the server is killed, while the speaker is still
    // mid-sentence.
    std::this_thread::sleep_for(4s);
    pulse.kill();
    pulse.silence("microphone");  // the rest of the sentence is said to no one
    // The kill must reach the manager as an interruption before the server is restarted.
    ASSERT_TRUE(until([&] { return counts->interruptions >= 1; }, 60s)) << "the loss did not reach the manager";
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(pulse.start());
    ASSERT_TRUE(buffersFlow()) << "the microphone was not taken up again";
    pulse.play("microphone", hello);
    EXPECT_TRUE(sentenceTyped()) << "typed: '" << typed() << "'";
    manager->stopListening();
    // Flushes voice activity, then inference, then the main queue, so every transcript is typed
    // before the text is read.
    manager->vadQueue().sync([] {});
    manager->inferenceQueue().sync([] {});
    main->drain();

    const std::string text = lower(typed());
    std::cout << "typed: '" << typed() << "'\n";
    // The cut utterance may be typed once or dropped, but never a second time after the restart.
    EXPECT_LE(occurrences(text, "americans"), 1u) << "the half utterance was typed twice";
    if (const auto at = text.find("americans"); at != std::string::npos) {
        // If the half sentence was typed, it must come before the sentence spoken after the
        // restart.
        EXPECT_LT(at, text.find("world"));
    }
    // No utterance spans the gap: none is longer than the sentence after it with its pre-roll and hangover.
    const int longest = static_cast<int>(hello.size() / 3) + 4800 + 8000 + 16000;
    for (int count : whisper->counts()) EXPECT_LE(count, longest);
    // Exactly one kill, so exactly one interruption.
    EXPECT_EQ(counts->interruptions, 1u);
}

TEST_F(DictationSoundServer, SpeechIntoANewDefaultSourceIsTyped) {
    // The engine starts on the 48 kHz built_in source; the headset runs at 16 kHz.
    PrivatePulseAudio pulse({{"built_in", sourceRate}, {"headset", 16000}});
    ASSERT_TRUE(pulse.start());
    pulse.feed();
    make();
    manager->startListening();
    ASSERT_TRUE(buffersFlow());
    // Changing the default source must interrupt the engine so it reopens on the headset.
    ASSERT_TRUE(pulse.setDefaultSource("headset"));
    ASSERT_TRUE(until([&] { return counts->interruptions >= 1; }, 60s)) << "the engine stayed on the old source";
    ASSERT_TRUE(buffersFlow());
    // The headset runs at 16 kHz: one sample in three of the 48 kHz sentence.
    std::vector<float> at16k;
    // Keeping every third sample turns 144000 samples at 48 kHz into 48000 at 16 kHz.
    for (std::size_t i = 0; i < hello.size(); i += 3) at16k.push_back(hello[i]);
    pulse.play("headset", at16k);
    EXPECT_TRUE(sentenceTyped()) << "typed: '" << typed() << "'";
    manager->stopListening();
}

std::size_t threadCount() {
    std::size_t count = 0;
    // On Linux each entry under /proc/self/task is one thread of this process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

long peakMemoryKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(DictationSoundServer, TwentyKillsAndRestartsLeaveNoThreadsOrMemoryBehind) {
    PrivatePulseAudio pulse({{"microphone", sourceRate}});
    ASSERT_TRUE(pulse.start());
    pulse.feed();
    make();
    manager->startListening();
    ASSERT_TRUE(buffersFlow());
    std::size_t firstThreads = 0;
    long firstPeak = 0;
    for (int cycle = 1; cycle <= 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The baseline is taken per cycle, so each kill must add at least one interruption of its
        // own.
        const std::size_t before = counts->interruptions;
        pulse.kill();
        ASSERT_TRUE(until([&] { return counts->interruptions > before; }, 60s));
        ASSERT_TRUE(pulse.start());
        ASSERT_TRUE(buffersFlow());
        // The baselines come after the first restart, so what that restart allocates once is not
        // counted as growth.
        if (cycle == 1) {
            firstThreads = threadCount();
            firstPeak = peakMemoryKb();
        }
    }
    const std::size_t lastThreads = threadCount();
    const long lastPeak = peakMemoryKb();
    std::cout << "threads after cycle 1: " << firstThreads << ", after cycle 20: " << lastThreads << "\n"
              << "peak memory after cycle 1: " << firstPeak / 1024.0 << " MB, after cycle 20: " << lastPeak / 1024.0
              << " MB\n";
    EXPECT_EQ(lastThreads, firstThreads);
    // 20 * 1024 kB allows at most 20 MB of peak growth over the remaining nineteen cycles.
    EXPECT_LE(lastPeak - firstPeak, 20 * 1024);
    // After twenty restarts the microphone must still carry speech through to typing.
    pulse.play("microphone", hello);
    EXPECT_TRUE(sentenceTyped()) << "typed: '" << typed() << "'";
    manager->stopListening();
}

} // namespace
} // namespace quorvel
