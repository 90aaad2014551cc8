#include "QuorvelApp/platform/sound/Wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace quorvel {
namespace {

bool fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

void put32(std::ofstream& out, std::uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.write(b, 4);
}
void put16(std::ofstream& out, std::uint16_t v) {
    const char b[2] = {char(v), char(v >> 8)};
    out.write(b, 2);
}

} // namespace

std::optional<WavInfo> readWavInfo(const std::string& path, std::string* error) try {
    std::string why;
    const std::optional<std::uint64_t> regularSize = regularFileSize(path, &why);
    if (!regularSize) return fail(error, why), std::nullopt;
    const std::uint64_t fileSize = *regularSize;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, "cannot open " + path), std::nullopt;
    unsigned char riff[12];
    if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return fail(error, path + " is not a WAVE file"), std::nullopt;

    WavInfo info;
    bool haveFormat = false;
    int blockAlign = 0;
    unsigned char header[8];
    std::uint64_t at = 12;
    while (in.read(reinterpret_cast<char*>(header), 8)) {
        at += 8;
        const std::uint32_t size = wavLe32(header + 4);
        const std::uint64_t available = fileSize - std::min(fileSize, at);
        if (std::memcmp(header, "data", 4) == 0) {
            if (!haveFormat) break;
            // Qt's sample decoder waits for the rest of a data chunk longer than the file for ever: the cue
            // would never finish loading, so a truncated file is refused.
            if (size > available) return fail(error, path + ": the data chunk runs past the end of the file"), std::nullopt;
            info.frames = size / std::uint64_t(blockAlign);
            if (info.frames == 0) return fail(error, path + " holds no samples"), std::nullopt;
            return info;
        }
        // Every other chunk must fit in the file: its size decides what is read or skipped.
        if (size > available) return fail(error, path + ": a chunk runs past the end of the file"), std::nullopt;
        if (std::memcmp(header, "fmt ", 4) == 0) {
            if (size < 16) break;
            // The fields used end at byte 26 (the extensible header's sub-format); the rest is skipped.
            unsigned char fmt[26] = {};
            const std::uint32_t used = std::min<std::uint32_t>(size, sizeof fmt);
            if (!in.read(reinterpret_cast<char*>(fmt), used)) break;
            in.seekg(std::streamoff(size - used), std::ios::cur);
            std::uint16_t tag = wavLe16(&fmt[0]);
            if (tag == kWavFormatExtensible && size >= 26) tag = wavLe16(&fmt[24]);  // the sub-format's first two bytes
            info.channels = wavLe16(&fmt[2]);
            info.sampleRate = int(wavLe32(&fmt[4]) & 0x7FFFFFFF);
            blockAlign = wavLe16(&fmt[12]);
            info.bitsPerSample = wavLe16(&fmt[14]);
            if (tag == kWavFormatFloat) {
                info.floatingPoint = true;
                if (info.bitsPerSample != 32) return fail(error, path + ": unsupported float width"), std::nullopt;
            } else if (tag != kWavFormatPcm || info.bitsPerSample < 8 || info.bitsPerSample > 32 ||
                       info.bitsPerSample % 8 != 0) {
                return fail(error, path + ": unsupported sample format"), std::nullopt;
            }
            if (info.channels < 1 || info.channels > kWavMaxChannels)
                return fail(error, path + ": " + std::to_string(info.channels) + " channels"), std::nullopt;
            if (info.sampleRate < kWavMinSampleRate || info.sampleRate > kWavMaxSampleRate)
                return fail(error, path + ": sample rate " + std::to_string(info.sampleRate)), std::nullopt;
            if (blockAlign != info.channels * info.bitsPerSample / 8)
                return fail(error, path + ": inconsistent format"), std::nullopt;
            haveFormat = true;
        } else {
            in.seekg(std::streamoff(size), std::ios::cur);
        }
        if (size % 2) in.ignore(1);
        at += size + (size % 2);
    }
    return fail(error, path + ": no " + std::string(haveFormat ? "data" : "format") + " chunk"), std::nullopt;
} catch (const std::exception& exception) {
    return fail(error, "cannot read " + path + ": " + exception.what()), std::nullopt;
}

bool writeWav16(const std::string& path, int sampleRate, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const std::uint32_t dataBytes = std::uint32_t(samples.size() * 2);
    out.write("RIFF", 4);
    put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, kWavFormatPcm);
    put16(out, 1);
    put32(out, std::uint32_t(sampleRate));
    put32(out, std::uint32_t(sampleRate) * 2);
    put16(out, 2);
    put16(out, 16);
    out.write("data", 4);
    put32(out, dataBytes);
    for (float s : samples) {
        const float clipped = std::clamp(std::isfinite(s) ? s : 0.0f, -1.0f, 1.0f);
        put16(out, std::uint16_t(std::int16_t(std::lround(clipped * 32767.0f))));
    }
    return bool(out);
}

} // namespace quorvel
