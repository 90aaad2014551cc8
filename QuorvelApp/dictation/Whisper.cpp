#include "QuorvelApp/dictation/Whisper.h"

#include "QuorvelApp/dictation/WhisperModelCheck.h"

#include <alloca.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace quorvel {
namespace {

// whisper.cpp's four workers (ggml on OpenMP) meet at a barrier after every operation, and libgomp's default
// is to spin there for a while before sleeping. Beside other work on every core the spinning workers take the
// time slices the working ones need: 11 s of speech took 56-106 s to transcribe beside a CPU-bound load on
// every core, against 1-2 s with workers that sleep at once (ggml's own thread pool, which spins too, took
// 21-26 s even without that load, on a machine shared with other work).
// libgomp reads the policy once, in its initialiser, and libc's own initialiser puts back the environment
// the process was started with, so a setenv() before libgomp's start does not reach it. Instead the
// executable's pre-initialiser, which runs before every library's, starts the program again with the policy
// in its environment (once: the new image finds it there). A policy the user chose is kept; should the
// restart fail, the program runs on with the default. It also covers the face networks' oneDNN, which shares
// the process's libgomp.
void preferSleepingOpenMPWorkers(int, char** argv, char** envp) {
    static char passive[] = "OMP_WAIT_POLICY=passive";
    std::size_t count = 0;
    for (; envp && envp[count]; ++count)
        if (std::strncmp(envp[count], "OMP_WAIT_POLICY=", 16) == 0) return;
    auto** environment = static_cast<char**>(alloca((count + 2) * sizeof(char*)));
    for (std::size_t i = 0; i < count; ++i) environment[i] = envp[i];
    environment[count] = passive;
    environment[count + 1] = nullptr;
    ::execve("/proc/self/exe", argv, environment);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const preferSleepingWorkers)(int, char**, char**) =
    preferSleepingOpenMPWorkers;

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
