#include "QuorvelApp/dictation/Whisper.h"

#include "QuorvelApp/dictation/WhisperModelCheck.h"

#include <cstdio>

namespace quorvel {
namespace {

class WhisperLibrary : public WhisperApi {
public:
    whisper_context* initFromFile(const char* path) override {
        // whisper.cpp would abort or exhaust memory on a damaged file instead of refusing it.
        if (auto fault = whisperModelFault(path)) {
            std::fprintf(stderr, "QuorvelApp: the Whisper model at %s cannot be used: %s\n", path, fault->c_str());
            return nullptr;
        }
        // The 1.5-generation loader with the library's default context parameters (GPU allowed).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        return whisper_init_from_file(path);
#pragma GCC diagnostic pop
    }
    whisper_full_params fullDefaultParams(whisper_sampling_strategy strategy) override {
        return whisper_full_default_params(strategy);
    }
    int full(whisper_context* context, whisper_full_params params, const float* samples, int count) override {
        return whisper_full(context, params, samples, count);
    }
    int fullNSegments(whisper_context* context) override { return whisper_full_n_segments(context); }
    const char* fullGetSegmentText(whisper_context* context, int segment) override {
        return whisper_full_get_segment_text(context, segment);
    }
    void free(whisper_context* context) override { whisper_free(context); }
};

} // namespace

std::shared_ptr<WhisperApi> whisperLibrary() {
    static const auto library = std::make_shared<WhisperLibrary>();
    return library;
}

} // namespace quorvel
