/*
 * Captures microphone audio, keeps every step-th sample of each tap buffer's first channel to
 * approach 16 kHz, and passes those chunks through the voice-activity detector on the
 * "dictation.vad" serial queue. Each finished utterance moves to the "dictation.inference" serial
 * queue for a Whisper decode, and non-empty cleaned text is typed on the main queue. The detector
 * is touched only from the first queue and the Whisper context only from the second. The audio
 * callbacks hold only weak references to the manager, while the work they queue holds a strong one
 * until it runs.
 */
#include "QuorvelApp/dictation/DictationManager.h"

#include "QuorvelApp/dictation/TranscriptCleanup.h"
#include "QuorvelApp/input/Input.h"
#include "QuorvelApp/platform/MainQueue.h"
#include "QuorvelApp/platform/Resources.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace quorvel {
namespace {

// Frames requested for each tap callback; a 4096-frame buffer at 48 kHz with step 3 gives a
// 1366-sample chunk.
constexpr std::uint32_t tapBufferSize = 4096;
constexpr int inferenceThreads = 4;
constexpr char language[] = "en";

// Lines come from several threads; each goes out whole.
void printLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing at once keeps each line visible immediately when standard output is a pipe or a
    // file.
    std::fflush(stdout);
}

// Only unset members are filled in, so a test can replace any single dependency and keep the real
// ones for the rest.
DictationManager::Environment withDefaults(DictationManager::Environment environment) {
    if (!environment.whisper) environment.whisper = whisperLibrary();
    if (!environment.makeAudioEngine) environment.makeAudioEngine = [] { return makeAudioEngine(); };
    if (!environment.pathForResource)
        environment.pathForResource = [](std::string_view name, std::string_view type) {
            return pathForResource(name, type);
        };
    if (!environment.print) environment.print = printLine;
    return environment;
}

} // namespace

// For example, 48000 Hz gives 3, 44100 Hz gives 2.75625, which truncates to 2 (about 22 kHz, not
// 16 kHz), and 8000 Hz gives 0.5, which becomes 1.
int decimationStep(double inputSampleRate) {
    const double ratio = inputSampleRate / 16000.0;
    // Not a number, below 1, or beyond an int: the nearest usable step.
    if (!(ratio >= 1.0)) return 1;
    // The comparison runs in double so that an out-of-range ratio is never converted to int, which
    // would be undefined.
    if (ratio >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(ratio);
}

std::optional<std::vector<float>> decimateFirstChannel(const AudioPCMBuffer& buffer, int step) {
    const float* const* channels = buffer.floatChannelData();
    if (!channels) return std::nullopt;
    const std::uint32_t frames = buffer.frameLength();
    // A 64-bit stride keeps i += stride from wrapping past a 32-bit frame count, even with a step
    // near the int maximum.
    const auto stride = static_cast<std::uint64_t>(step < 1 ? 1 : step);
    std::vector<float> chunk;
    // This is the ceiling of frames / stride: (4096 + 2) / 3 = 1366.
    chunk.reserve(static_cast<std::size_t>((frames + stride - 1) / stride));
    const float* first = channels[0];
    for (std::uint64_t i = 0; i < frames; i += stride) chunk.push_back(first[i]);
    return chunk;
}

std::shared_ptr<DictationManager> DictationManager::create() { return create(Environment{}); }

std::shared_ptr<DictationManager> DictationManager::create(Environment environment) {
    // Token is private, so only create() can call the public constructor that make_shared needs.
    auto manager = std::make_shared<DictationManager>(Token{}, withDefaults(std::move(environment)));
    // These steps run here rather than in the constructor because the tap and the queued jobs use
    // weak_from_this, which works only once a shared_ptr owns the object.
    manager->loadModel();
    manager->setupAudioEngine();
    manager->warmUp();
    return manager;
}

DictationManager::DictationManager(Token, Environment environment) : environment_(std::move(environment)) {}

DictationManager::~DictationManager() {
    if (audioEngine_) {
        // The tap is removed before the engine stops and is released, so no buffer arrives during
        // teardown.
        audioEngine_->removeTap();
        audioEngine_->stop();
    }
    audioEngine_.reset();
    // A running inference job holds a strong reference, so the context is never freed in the
    // middle of a decode.
    if (whisperContext_) environment_.whisper->free(whisperContext_);
    whisperContext_ = nullptr;
}

void DictationManager::loadModel() {
    const auto path = environment_.pathForResource("ggml-large-v3-turbo", "bin");
    // Without a model whisperContext_ stays null: startListening refuses, and the warm-up and
    // transcription jobs return early.
    if (!path) {
        environment_.print("[Dictation] No whisper model found. Place in app bundle Resources.");
        return;
    }
    whisperContext_ = environment_.whisper->initFromFile(path->c_str());
    if (!whisperContext_) environment_.print("[Dictation] Failed to initialize whisper model at: " + *path);
}

void DictationManager::setupAudioEngine() {
    audioEngine_ = environment_.makeAudioEngine();
    const AudioFormat format = audioEngine_->inputFormat();
    // The step is computed once from the format at setup and captured by the tap.
    const int step = decimationStep(format.sampleRate);
    std::weak_ptr<DictationManager> weak = weak_from_this();
    // The callback captures a weak reference because the manager owns the engine, and a strong one
    // would keep both alive forever.
    audioEngine_->installTap(tapBufferSize, format, [weak, step](const AudioPCMBuffer& buffer, const AudioTime&) {
        if (auto self = weak.lock()) self->handleTapBuffer(buffer, step);
    });
    audioEngine_->setInterruptionHandler([weak] {
        if (auto self = weak.lock()) self->handleInterruption();
    });
    audioEngine_->prepare();
    // The engine runs from creation, not only while listening, so the noise-floor ring is already
    // full when dictation starts.
    if (auto error = audioEngine_->start())
        environment_.print("[Dictation] Failed to start audio engine: " + error->description);
    else
        environment_.print("[Dictation] Audio engine running (noise floor tracking)");
}

void DictationManager::handleTapBuffer(const AudioPCMBuffer& buffer, int step) {
    auto chunk = decimateFirstChannel(buffer, step);
    if (!chunk) return;
    // The chunk is moved into the job, and the strong reference keeps the manager alive until the
    // job runs.
    vadQueue_.async([self = shared_from_this(), chunk = std::move(*chunk)] { self->processSamples(chunk); });
}

// A break in capture ends an open utterance as silence would, on the voice-activity queue in order with the
// chunks before it: what was said before the gap is typed once, and never joined to speech after it.
void DictationManager::handleInterruption() {
    vadQueue_.async([self = shared_from_this()] {
        if (auto utterance = self->vad_.endAtGap()) self->transcribe(std::move(*utterance));
    });
}

void DictationManager::startListening() {
    if (!whisperContext_) {
        environment_.print("[Dictation] Cannot start: no whisper model loaded");
        return;
    }
    vadQueue_.sync([self = shared_from_this()] { self->vad_.resetForListening(); });
    environment_.print("[Dictation] Started");
}

void DictationManager::stopListening() {
    // Stopping through a weak reference does nothing once the manager is gone; flushOnStop also
    // turns collecting off.
    vadQueue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (auto utterance = self->vad_.flushOnStop()) self->transcribe(std::move(*utterance));
    });
    environment_.print("[Dictation] Stopped");
}

void DictationManager::processSamples(const std::vector<float>& chunk) {
    if (auto utterance = vad_.processSamples(chunk)) transcribe(std::move(*utterance));
}

whisper_full_params dictationDecodingParameters(WhisperApi& whisper) {
    // Greedy defaults first, then only the fields below are overridden.
    whisper_full_params params = whisper.fullDefaultParams(WHISPER_SAMPLING_GREEDY);
    params.n_threads = inferenceThreads;
    params.no_timestamps = true;
    params.single_segment = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // The pointer refers to a static array, so it stays valid for every decode.
    params.language = language;
    return params;
}

void DictationManager::warmUp() {
    inferenceQueue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->whisperContext_) return;
        auto& whisper = *self->environment_.whisper;
        // One second of silence at 16 kHz; the decode result is ignored and the message prints
        // either way.
        const std::vector<float> silence(16000, 0.0f);
        whisper.full(self->whisperContext_, dictationDecodingParameters(whisper), silence.data(),
                     static_cast<int>(silence.size()));
        self->environment_.print("[Dictation] Whisper warmed up");
    });
}

void DictationManager::transcribe(std::vector<float>&& utterance) {
    // The inference queue is serial, so decodes never overlap on the one shared context.
    inferenceQueue_.async([weak = weak_from_this(), samples = std::move(utterance)] {
        auto self = weak.lock();
        if (!self || !self->whisperContext_) return;
        self->runInference(dictationDecodingParameters(*self->environment_.whisper), samples,
                           self->whisperContext_);
    });
}

void DictationManager::runInference(whisper_full_params params, const std::vector<float>& samples,
                                    whisper_context* context) {
    auto& whisper = *environment_.whisper;
    // A non-zero result means failure, and nothing is typed.
    if (whisper.full(context, params, samples.data(), static_cast<int>(samples.size())) != 0) return;
    const int count = whisper.fullNSegments(context);
    std::vector<const char*> segments;
    // The segment pointers belong to the context; they are joined before this job ends, before any
    // other decode on the serial queue can reuse it.
    for (int i = 0; i < count; ++i) segments.push_back(whisper.fullGetSegmentText(context, i));
    const std::string text = cleanTranscript(joinSegmentTexts(segments));
    if (text.empty()) return;
    mainQueue::async([text] { deliverText(text); });
}

// The trailing space keeps consecutive utterances from running together into one word.
void DictationManager::deliverText(const std::string& text) { typeText(text + " "); }

} // namespace quorvel
