#pragma once
// Reading and writing the RIFF/WAVE files the cues come in: PCM integer (8 to 32 bits) or 32-bit float.
#include "QuorvelApp/platform/WavFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct WavInfo {
    int channels = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    bool floatingPoint = false;
    std::uint64_t frames = 0;
};

// The format of a WAVE file, or none with a message in *error when it is missing, truncated or not a
// WAVE file a player can take.
std::optional<WavInfo> readWavInfo(const std::string& path, std::string* error = nullptr);

// Writes mono 16-bit PCM; samples in [-1, 1] are clipped. False when the file cannot be written.
bool writeWav16(const std::string& path, int sampleRate, const std::vector<float>& samples);

} // namespace quorvel
