#pragma once
// The whisper.cpp calls dictation makes, behind an interface so that tests can stand in for the model.
#include <whisper.h>

#include <memory>

namespace quorvel {

class WhisperApi {
public:
    virtual ~WhisperApi() = default;
    // The loaded model, or null when the file cannot be loaded.
    virtual whisper_context* initFromFile(const char* path) = 0;
    virtual whisper_full_params fullDefaultParams(whisper_sampling_strategy strategy) = 0;
    // 0 on success.
    virtual int full(whisper_context* context, whisper_full_params params, const float* samples, int count) = 0;
    virtual int fullNSegments(whisper_context* context) = 0;
    // Owned by the context, valid until the next full(); may be null.
    virtual const char* fullGetSegmentText(whisper_context* context, int segment) = 0;
    virtual void free(whisper_context* context) = 0;
};

// The real library.
std::shared_ptr<WhisperApi> whisperLibrary();

} // namespace quorvel
