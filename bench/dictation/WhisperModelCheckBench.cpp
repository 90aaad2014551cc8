// The structural check made before every Whisper model load, side by side with the load itself (whisper.cpp
// on the tiny model, with and without the check), so the check's share of start-up shows.
#include "QuorvelApp/dictation/Whisper.h"
#include "QuorvelApp/dictation/WhisperModelCheck.h"
#include "QuorvelApp/platform/Resources.h"

#include <benchmark/benchmark.h>

namespace quorvel {
namespace {

// Yields an empty string when the resource is absent; every benchmark below checks for that and
// skips.
std::string tinyModel() { return pathForResource("ggml-tiny-q8_0", "bin").value_or(""); }

void BM_WhisperModelCheck(benchmark::State& state) {
    const std::string path = tinyModel();
    if (path.empty()) return state.SkipWithError("the tiny Whisper model is missing");
    // Runs the structural check alone, without loading the model.
    for (auto _ : state) benchmark::DoNotOptimize(whisperModelFault(path));
}
BENCHMARK(BM_WhisperModelCheck)->Unit(benchmark::kMillisecond);

void BM_WhisperLoadAsTheProgramDoes(benchmark::State& state) {
    const std::string path = tinyModel();
    if (path.empty()) return state.SkipWithError("the tiny Whisper model is missing");
    // A no-op log callback keeps whisper.cpp's logging out of the timed loads.
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    // Loads through the program's wrapper, so each load includes the check.
    auto whisper = whisperLibrary();
    for (auto _ : state) {
        whisper_context* context = whisper->initFromFile(path.c_str());
        // A load failure stops the benchmark instead of timing a failed call.
        if (!context) return state.SkipWithError("the model did not load");
        whisper->free(context);
    }
}
BENCHMARK(BM_WhisperLoadAsTheProgramDoes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WhisperLoadUnchecked(benchmark::State& state) {
    const std::string path = tinyModel();
    if (path.empty()) return state.SkipWithError("the tiny Whisper model is missing");
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    for (auto _ : state) {
        // Calls whisper.cpp directly with default parameters, with no check, as the baseline.
        whisper_context* context = whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params());
        if (!context) return state.SkipWithError("the model did not load");
        whisper_free(context);
    }
}
BENCHMARK(BM_WhisperLoadUnchecked)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
} // namespace quorvel
