// Dictation figures: Whisper transcription time per second of speech (tiny model, 4 threads), the latency
// from the end of speech (hangover reached) to typeText at rest and beside a CPU-bound load on every core,
// and the voice-activity cost per chunk.
#include "QuorvelApp/dictation/DictationManager.h"
#include "QuorvelApp/dictation/VoiceActivityDetector.h"
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/RecordingEventSystem.h"
#include "QuorvelApp/platform/Resources.h"
#include "QuorvelApp/platform/audio/FileAudioEngine.h"
#include "QuorvelApp/platform/audio/MemoryAudioEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// Resolves a media file under $QUORVEL_MEDIA, or under ".media" relative to the working directory
// when the variable is unset.
std::string mediaPath(const std::string& file) {
    const char* media = std::getenv("QUORVEL_MEDIA");
    return (std::filesystem::path(media ? media : ".media") / file).string();
}

// The file's first channel, decimated to 16 kHz as the microphone path does.
std::vector<float> speechAt16k(const std::string& file) {
    WavAudio audio;
    // A true result from readWavFile is treated as failure here, and an empty vector tells the
    // caller to skip.
    if (readWavFile(mediaPath(file), audio)) return {};
    const int step = decimationStep(audio.format.sampleRate);
    std::vector<float> samples;
    // Keeps every step-th sample of channel 0 with no filtering; with a step of 3 it keeps samples
    // 0, 3, 6 and so on.
    for (std::size_t i = 0; i < audio.channels[0].size(); i += static_cast<std::size_t>(step))
        samples.push_back(audio.channels[0][i]);
    return samples;
}

// --- Whisper ----------------------------------------------------------------------------------------------

void BM_TranscriptionPerSecondOfSpeech(benchmark::State& state, const std::string& file) {
    const auto model = pathForResource("ggml-large-v3-turbo", "bin");
    auto samples = speechAt16k(file);
    // A missing model or missing speech skips the benchmark instead of failing it, so a fresh
    // checkout still runs the others.
    if (!model || samples.empty()) {
        state.SkipWithError("model or speech missing: run scripts/setup");
        return;
    }
    // At the 16 kHz rate used on the next lines, 160000 samples is 10 s of speech.
    if (samples.size() > 160000) samples.resize(160000);  // the longest utterance dictation hands over
    auto whisper = whisperLibrary();
    whisper_context* context = whisper->initFromFile(model->c_str());
    if (!context) {
        state.SkipWithError("model does not load");
        return;
    }
    const auto params = dictationDecodingParameters(*whisper);
    // One untimed pass first, so the timed iterations do not carry first-run costs.
    whisper->full(context, params, samples.data(), static_cast<int>(samples.size()));  // warm caches
    const double speechSeconds = static_cast<double>(samples.size()) / 16000.0;
    double total = 0;
    // Only the full call is timed, and each iteration reports it as manual time.
    for (auto _ : state) {
        const auto start = Clock::now();
        whisper->full(context, params, samples.data(), static_cast<int>(samples.size()));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        total += elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["speech_s"] = speechSeconds;
    // Mean seconds per run, scaled to milliseconds per second of speech; 5 runs totalling 2.5 s on
    // 10 s of speech give 1000 * 2.5 / 5 / 10 = 50.
    state.counters["ms_per_speech_s"] = 1000.0 * total / static_cast<double>(state.iterations()) / speechSeconds;
    whisper->free(context);
}
BENCHMARK_CAPTURE(BM_TranscriptionPerSecondOfSpeech, jfk_10s, std::string("jfk.wav"))
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_TranscriptionPerSecondOfSpeech, espeak_4s, std::string("dictation-48k.wav"))
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// --- end of speech to typeText ----------------------------------------------------------------------------

// `stress-ng --cpu <cores>` for as long as it lives: one CPU-bound worker on every core.
class BusyMachine {
public:
    // Forks stress-ng with one CPU worker per hardware thread; running() reports whether it came
    // up.
    BusyMachine() {
        const std::string cores = std::to_string(std::thread::hardware_concurrency());
        pid_ = ::fork();
        // The child moves into its own process group, so the destructor's kill of the negative pid
        // reaches stress-ng and every worker it starts. If exec fails, _exit(127) keeps the child
        // from going on into the benchmark.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::execlp("stress-ng", "stress-ng", "--cpu", cores.c_str(), "--quiet", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // its workers are up
        // WNOHANG returning 0 means the child is still alive after the wait, so a missing
        // stress-ng, which exits at once, leaves running_ false.
        running_ = pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
    }
    ~BusyMachine() {
        // Nothing was started, or the child has already exited, so there is nothing to stop or
        // reap.
        if (!running_) return;
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

// The spoken sentence goes through the manager with the real model, its tap fed from memory as fast as the
// voice-activity queue takes it; the clock runs from the chunk that completes the hangover to the main-queue
// step in which typeText is called. Argument 1: beside stress-ng with one CPU worker per core. The counters
// give the median and the longest wait, and how many of the utterances were typed within 60 s.
void BM_EndOfSpeechToTypeText(benchmark::State& state) {
    std::optional<BusyMachine> busy;
    // The machine is only made busy for argument 1; emplace keeps stress-ng alive until the
    // function returns, so the load covers every iteration.
    if (state.range(0) == 1 && !busy.emplace().running()) {
        state.SkipWithError("stress-ng is missing: run scripts/setup");
        return;
    }
    WavAudio audio;
    if (readWavFile(mediaPath("dictation-48k.wav"), audio) || !pathForResource("ggml-large-v3-turbo", "bin")) {
        state.SkipWithError("model or speech missing: run scripts/setup");
        return;
    }
    // The manual main queue runs nothing until drain() is called. The recording event system
    // captures typeText output instead of typing it.
    auto main = std::make_shared<ManualMainQueue>();
    setMainQueueBackend(main);
    auto events = std::make_shared<RecordingEventSystem>();
    setEventSystem(events);
    auto record = std::make_shared<MemoryAudioEngine::Record>();
    DictationManager::Environment environment;
    // The engine captures audio by reference, so the manager must be reset while audio is still in
    // scope, as happens at the end of the function.
    environment.makeAudioEngine = [&] { return std::make_unique<MemoryAudioEngine>(audio.format, std::nullopt, record); };
    environment.print = [](const std::string&) {};
    auto manager = DictationManager::create(environment);
    // Waits on an empty task on the inference queue, so model warm-up has finished before any
    // timing starts.
    manager->inferenceQueue().sync([] {});  // warm-up done

    const std::uint32_t frames = 4096;
    // Builds a 4096-frame buffer from position at, zero-filled past the end of the file. With
    // 10000 samples and at = 8192, 1808 samples are copied and the rest stay silent, which lets
    // the hangover complete after the speech ends.
    auto buffer = [&](std::size_t at) {
        std::vector<std::vector<float>> channels(audio.channels.size(), std::vector<float>(frames, 0.0f));
        for (std::size_t c = 0; c < channels.size(); ++c)
            for (std::uint32_t i = 0; i < frames && at + i < audio.channels[c].size(); ++i)
                channels[c][i] = audio.channels[c][at + i];
        return AudioPCMBuffer::floats(std::move(channels));
    };
    auto inSpeech = [&] {
        bool open = false;
        // Reads the detector state on its own queue, so it reflects every chunk already handed to
        // that queue.
        manager->vadQueue().sync([&] { open = manager->voiceActivity().inSpeech; });
        return open;
    };
    std::size_t typedTexts = 0;
    std::vector<double> latencies;
    for (auto _ : state) {
        events->clear();
        manager->startListening();
        bool spoke = false;
        Clock::time_point endOfSpeech;
        // The clock starts at the first chunk after which the detector has closed, once it had
        // been open at least once.
        for (std::size_t at = 0;; at += frames) {
            MemoryAudioEngine::feed(*record, buffer(at));
            const bool open = inSpeech();
            spoke = spoke || open;
            if (spoke && !open) {
                endOfSpeech = Clock::now();
                break;
            }
            // Guard for a detector that never closes: the loop stops once it is more than 10
            // chunks of silence past the end of the file.
            if (at > audio.channels[0].size() + 10 * frames) break;
        }
        // With no speech seen there is nothing to time, so the loop ends and the counters report
        // whatever earlier iterations gathered.
        if (!spoke) {
            state.SkipWithError("no speech detected");
            break;
        }
        // Polls the main queue every 100 µs until an event is recorded or 60 s pass, so the
        // measured latency includes up to one poll interval.
        while (events->events().empty() && Clock::now() - endOfSpeech < std::chrono::seconds(60)) {
            main->drain();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const double latency = std::chrono::duration<double>(Clock::now() - endOfSpeech).count();
        latencies.push_back(latency);
        state.SetIterationTime(latency);
        // An iteration that hit the 60 s limit still adds its latency but is not counted as typed.
        typedTexts += events->events().empty() ? 0 : 1;
        manager->stopListening();
        // Flushes the VAD queue after stopping, so no chunk from this utterance is processed
        // during the next one.
        manager->vadQueue().sync([] {});
    }
    state.counters["typed"] = static_cast<double>(typedTexts);
    state.counters["utterances"] = static_cast<double>(latencies.size());
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // For an even count this takes the upper middle; with 10 latencies it is index 5, the
        // sixth smallest.
        state.counters["median_ms"] = 1000.0 * latencies[latencies.size() / 2];
        state.counters["max_ms"] = 1000.0 * latencies.back();
    }
    // The manager goes before the event system is cleared, so nothing it still runs can reach a
    // null event system.
    manager.reset();
    setEventSystem(nullptr);
}
BENCHMARK(BM_EndOfSpeechToTypeText)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// --- voice activity ---------------------------------------------------------------------------------------

enum class Phase { idle, listening, inSpeech };

void BM_VoiceActivityPerChunk(benchmark::State& state) {
    // Argument 0 is the chunk length in samples. Argument 1 selects the phase: 0 idle, 1
    // listening, 2 in speech.
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto phase = static_cast<Phase>(state.range(1));
    // A fixed seed gives the same chunks on every run. The loud chunk's noise is 100 times the
    // quiet one's, with a standard deviation of 0.1 against 0.001.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    std::vector<float> quiet(n), loud(n);
    for (auto& s : quiet) s = noise(random);
    for (auto& s : loud) s = 100.0f * noise(random);
    VoiceActivityDetector vad;
    // The detector is first fed quiet chunks, so the state built from quiet input is in place
    // before timing.
    for (int i = 0; i < 35; ++i) vad.processSamples(quiet);
    if (phase != Phase::idle) vad.resetForListening();
    const auto& chunk = phase == Phase::inSpeech ? loud : quiet;
    std::size_t handedOver = 0;
    for (auto _ : state) {
        // Speech is cut every 160000 samples, so the utterance buffer keeps cycling like a long monologue.
        if (auto utterance = vad.processSamples(chunk)) handedOver += utterance->size();
        // Keeps the detector's per-chunk work observable, so the optimiser cannot drop it.
        benchmark::DoNotOptimize(vad.noiseFloorRing.back());
    }
    // kIsRate divides the total samples processed by the elapsed time.
    state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                         benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(handedOver);
}
BENCHMARK(BM_VoiceActivityPerChunk)
    ->ArgNames({"samples", "phase"})
    ->ArgsProduct({{1366, 2048, 4096}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

void BM_TapDecimation(benchmark::State& state) {
    const int step = static_cast<int>(state.range(0));
    // Two constant channels of 4096 frames; only the step varies between runs.
    const auto buffer = AudioPCMBuffer::floats({std::vector<float>(4096, 0.1f), std::vector<float>(4096, 0.2f)});
    for (auto _ : state) benchmark::DoNotOptimize(decimateFirstChannel(buffer, step));
}
BENCHMARK(BM_TapDecimation)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quorvel

// Supplies main() for every benchmark registered in this file.
BENCHMARK_MAIN();
