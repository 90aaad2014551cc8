#pragma once
// Dictation: microphone capture with decimation toward 16 kHz, voice activity on the "dictation.vad"
// queue, Whisper transcription on the "dictation.inference" queue, and the cleaned text typed.
#include "QuorvelApp/dictation/VoiceActivityDetector.h"
#include "QuorvelApp/dictation/Whisper.h"
#include "QuorvelApp/platform/SerialQueue.h"
#include "QuorvelApp/platform/audio/AudioEngine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Decimation step for an input rate: the rate divided by 16000, truncated, at least 1.
int decimationStep(double inputSampleRate);
// Every step-th sample of the buffer's first channel from frame 0: ceil(frameLength / step) samples.
// Empty when the buffer has no frames; none when it has no float channel data.
std::optional<std::vector<float>> decimateFirstChannel(const AudioPCMBuffer& buffer, int step);

// The record every transcription and the warm-up decode with: greedy defaults, 4 threads, no timestamps,
// one segment, nothing printed, English.
whisper_full_params dictationDecodingParameters(WhisperApi& whisper);

class DictationManager : public std::enable_shared_from_this<DictationManager> {
public:
    // What the manager reaches outside itself; tests replace these.
    struct Environment {
        std::shared_ptr<WhisperApi> whisper;                           // default: the real library
        std::function<std::unique_ptr<AudioEngine>()> makeAudioEngine;  // default: makeAudioEngine()
        std::function<std::optional<std::string>(std::string_view, std::string_view)> pathForResource;
        std::function<void(const std::string& line)> print;            // default: one line on standard output
    };

    // Loads the model, starts the microphone and queues the warm-up. Always returns a usable manager;
    // without a model it only refuses to start.
    static std::shared_ptr<DictationManager> create();
    static std::shared_ptr<DictationManager> create(Environment environment);
    ~DictationManager();
    DictationManager(const DictationManager&) = delete;
    DictationManager& operator=(const DictationManager&) = delete;

    // Refuses without a model; otherwise resets voice activity on its queue, after every chunk queued
    // before the call, and returns once that has run.
    void startListening();
    // Queues the flush of a pending utterance and returns at once.
    void stopListening();

    // For tests: the queues, and the voice-activity state (read it on vadQueue()).
    SerialQueue& vadQueue() { return vadQueue_; }
    SerialQueue& inferenceQueue() { return inferenceQueue_; }
    const VoiceActivityDetector& voiceActivity() const { return vad_; }

    // Appends one space and types the text. Runs on the main thread.
    static void deliverText(const std::string& text);

private:
    struct Token {};

public:
    DictationManager(Token, Environment environment);

private:
    void loadModel();
    void warmUp();
    void setupAudioEngine();
    void handleTapBuffer(const AudioPCMBuffer& buffer, int step);
    void handleInterruption();
    void processSamples(const std::vector<float>& chunk);
    void transcribe(std::vector<float>&& utterance);
    void runInference(whisper_full_params params, const std::vector<float>& samples, whisper_context* context);

    Environment environment_;
    std::unique_ptr<AudioEngine> audioEngine_;
    whisper_context* whisperContext_ = nullptr;
    SerialQueue inferenceQueue_{"dictation.inference", QoS::userInitiated};
    SerialQueue vadQueue_{"dictation.vad", QoS::unspecified};
    // Tuning constants and all voice-activity state; touched only on vadQueue_.
    VoiceActivityDetector vad_;
};

} // namespace quorvel
