// BGRA to RGBA channel permutation on camera-sized frames, tightly packed and with padded source rows.
// Time is per frame; bytes_per_second counts the destination bytes.
#include "QuorvelApp/platform/media/PermuteChannels.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_PermuteChannels(benchmark::State& state) {
    const auto width = static_cast<std::size_t>(state.range(0));
    const auto height = static_cast<std::size_t>(state.range(1));
    const auto sourceRowBytes = width * 4 + static_cast<std::size_t>(state.range(2));
    std::vector<std::uint8_t> source(sourceRowBytes * height, 0x5A);
    std::vector<std::uint8_t> destination(width * height * 4);
    for (auto _ : state) {
        quorvel::permuteChannels({source.data(), height, width, sourceRowBytes},
                                 {destination.data(), height, width, width * 4}, {2, 1, 0, 3});
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * width * height * 4));
}

} // namespace

// width, height, bytes of padding per source row
BENCHMARK(BM_PermuteChannels)
    ->ArgNames({"width", "height", "padding"})
    ->Args({640, 480, 0})
    ->Args({640, 480, 64})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 64});

BENCHMARK_MAIN();
