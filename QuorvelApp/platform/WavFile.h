#pragma once
// What the two WAVE readers (the cue player's and the file microphone's) agree on: the little-endian
// fields, the format tags, the limits beyond which a file is taken as damaged rather than as sound, and
// the check that the path is a regular file before it is opened.
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// More channels than surround sound uses, or rates no audio hardware runs at.
constexpr int kWavMaxChannels = 8;
constexpr int kWavMinSampleRate = 1000;
constexpr int kWavMaxSampleRate = 384000;

constexpr std::uint16_t kWavFormatPcm = 1;
constexpr std::uint16_t kWavFormatFloat = 3;
constexpr std::uint16_t kWavFormatExtensible = 0xFFFE;

inline std::uint16_t wavLe16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t wavLe32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

// The size of the regular file at `path`; none, with "<path> is not a regular file" or "cannot open
// <path>" in *error, for anything else: opening a FIFO would block and reading a directory throws.
std::optional<std::uint64_t> regularFileSize(const std::string& path, std::string* error);

} // namespace quorvel
