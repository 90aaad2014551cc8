/*
 * Decodes a whole WAV file into per-channel float vectors, then replays it as microphone input.
 * readWavFile checks the path and size, walks the RIFF chunks for the format and the data,
 * validates channels, rate and encoding, and converts every sample with sampleAt. The engine loads
 * the file in its constructor; start() launches a TapThread whose producer sleeps until each
 * buffer's real-time due moment, copies the next frames out of the shared decoded audio and pads
 * with zeros past the end. mutex_ guards the block, the buffer size and the thread.
 */
#include "QuorvelApp/platform/audio/FileAudioEngine.h"

#include "QuorvelApp/platform/WavFile.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace quorvel {
namespace {

// Beyond this a recording is taken as damaged: the whole file is decoded into memory (8-bit samples grow
// fourfold as floats).
constexpr std::uint64_t largestFile = std::uint64_t(512) << 20;

// Integers are scaled by 2^(bits-1), with 8-bit samples unsigned around 128: byte 0 gives -1.0 and
// byte 255 gives 0.9921875; the 16-bit value 0x8000 gives -1.0.
float sampleAt(const unsigned char* p, std::uint16_t format, std::uint16_t bits) {
    if (format == kWavFormatFloat) {
        if (bits == 32) {
            float value;
            std::memcpy(&value, p, 4);
            return value;
        }
        double value;
        std::memcpy(&value, p, 8);
        return static_cast<float>(value);
    }
    switch (bits) {
    case 8: return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 16: return static_cast<std::int16_t>(wavLe16(p)) / 32768.0f;
    case 24: {
        // The three bytes fill the top of a 32-bit word, and the signed right shift sign-extends:
        // bytes 00 00 80 give -8388608, so -1.0.
        std::int32_t value = static_cast<std::int32_t>(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 |
                                                       std::uint32_t(p[2]) << 24) >> 8;
        return value / 8388608.0f;
    }
    default: return static_cast<float>(static_cast<std::int32_t>(wavLe32(p)) / 2147483648.0);
    }
}

} // namespace

std::optional<std::string> readWavFile(const std::string& path, WavAudio& audio) try {
    std::string why;
    const std::optional<std::uint64_t> regularSize = regularFileSize(path, &why);
    if (!regularSize) return why;
    const std::uint64_t fileSize = *regularSize;
    // The limit is 512 MiB; the message shows it as 512 MB.
    if (fileSize > largestFile) return path + " is larger than " + std::to_string(largestFile >> 20) + " MB";
    std::ifstream file(path, std::ios::binary);
    if (!file) return "cannot open " + path;
    std::vector<unsigned char> bytes(fileSize);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) return "cannot read " + path;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return path + " is not a WAV file";
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;
    // Chunks start after the 12-byte RIFF header, each with an 8-byte id and size; the loop ends
    // when fewer than 8 bytes remain. A later fmt or data chunk replaces an earlier one.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const unsigned char* chunk = bytes.data() + at;
        const std::size_t size = wavLe32(chunk + 4);
        // Clamps the declared size to the bytes actually present, so a size field larger than the
        // file is never read past.
        const std::size_t available = std::min(size, bytes.size() - at - 8);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16) {
            format = wavLe16(chunk + 8);
            channels = wavLe16(chunk + 10);
            rate = wavLe32(chunk + 12);
            bits = wavLe16(chunk + 22);
            // For extensible headers, the real tag is the first two bytes of the subformat, 24
            // bytes into the chunk body.
            if (format == kWavFormatExtensible && available >= 26) format = wavLe16(chunk + 32);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataSize = available;  // a truncated file plays what it has
        }
        // An odd-sized chunk is followed by a pad byte: a 7-byte chunk advances the position by 8
        // + 7 + 1 = 16.
        at += 8 + size + (size & 1);
    }
    if (!data || channels == 0 || rate == 0) return path + " has no audio data";
    // Every buffer handed to the tap has all channels; a damaged count would make each one enormous.
    if (channels > kWavMaxChannels) return path + " has " + std::to_string(channels) + " channels";
    if (rate < std::uint32_t(kWavMinSampleRate) || rate > std::uint32_t(kWavMaxSampleRate))
        return path + " has a sample rate of " + std::to_string(rate);
    const bool supported = (format == kWavFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                           (format == kWavFormatFloat && (bits == 32 || bits == 64));
    if (!supported)
        return path + ": unsupported WAV encoding (format " + std::to_string(format) + ", " + std::to_string(bits) +
               " bits)";
    const std::size_t frameBytes = std::size_t(channels) * bits / 8;
    // Example: stereo 24-bit gives 6-byte frames; 1000 data bytes make 166 frames and the last 4
    // bytes are dropped. frameBytes is never zero, since channels is at least 1 and bits at least
    // 8.
    const std::size_t frames = dataSize / frameBytes;
    audio.format = {static_cast<double>(rate), channels};
    audio.channels.assign(channels, std::vector<float>(frames));
    for (std::size_t frame = 0; frame < frames; ++frame)
        for (std::uint16_t channel = 0; channel < channels; ++channel)
            audio.channels[channel][frame] = sampleAt(data + frame * frameBytes + channel * bits / 8, format, bits);
    return std::nullopt;
} catch (const std::exception& exception) {
    return "cannot read " + path + ": " + exception.what();
}

// On a load failure, audio_ stays null: inputFormat() then reports rate 0, and start() returns
// loadError_.
FileAudioEngine::FileAudioEngine(std::string path) : path_(std::move(path)) {
    auto audio = std::make_shared<WavAudio>();
    loadError_ = readWavFile(path_, *audio);
    if (!loadError_) audio_ = std::move(audio);
}

FileAudioEngine::~FileAudioEngine() { stop(); }

AudioFormat FileAudioEngine::inputFormat() { return audio_ ? audio_->format : AudioFormat{}; }

void FileAudioEngine::installTap(std::uint32_t bufferSize, AudioFormat, AudioTapBlock block) {
    std::lock_guard lock(mutex_);
    bufferSize_ = std::max<std::uint32_t>(bufferSize, 1);
    block_ = std::move(block);
}

void FileAudioEngine::removeTap() {
    std::lock_guard lock(mutex_);
    block_ = nullptr;
    if (thread_) thread_->removeTap();
}

std::optional<AudioError> FileAudioEngine::start() {
    std::lock_guard lock(mutex_);
    if (!audio_) return AudioError{*loadError_};
    // A second start() while the thread runs succeeds without starting another thread.
    if (thread_) return std::nullopt;
    using Clock = std::chrono::steady_clock;
    const auto audio = audio_;
    const std::uint32_t frames = bufferSize_;
    // Example: 4096 frames at 48000 Hz last about 85.3 ms.
    const auto bufferDuration = std::chrono::duration<double>(frames / audio->format.sampleRate);
    // The producer lambda is not mutable, so its read position lives behind a shared pointer.
    auto position = std::make_shared<std::uint64_t>(0);
    const auto startTime = Clock::now();
    // The thread receives a copy of the block installed at this moment, or one that ignores
    // buffers.
    thread_ = std::make_unique<TapThread>(
        block_ ? block_ : AudioTapBlock([](const AudioPCMBuffer&, const AudioTime&) {}),
        [audio, frames, bufferDuration, position, startTime](const TapThread::Deliver& deliver,
                                                              const std::function<bool()>& stopping) {
            // A buffer is handed over once its last frame would have been captured.
            const auto buffers = static_cast<double>(*position / frames + 1);
            // Buffer n, read from position n × frames, is due at startTime + (n + 1) ×
            // bufferDuration, measured from start() so that late wake-ups do not accumulate.
            const auto due = startTime + std::chrono::duration_cast<Clock::duration>(bufferDuration * buffers);
            while (Clock::now() < due) {
                if (stopping()) return false;
                // Sleeps in steps of at most 10 ms so that a stop request is noticed promptly,
                // returning false without delivering.
                std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(10)));
            }
            std::vector<std::vector<float>> channels(audio->channels.size(), std::vector<float>(frames, 0.0f));
            // The decoded audio always has at least one channel, so front() exists; frames beyond
            // its length stay zero, which gives silence after the end.
            const std::uint64_t length = audio->channels.front().size();
            for (std::size_t c = 0; c < channels.size(); ++c)
                for (std::uint32_t i = 0; i < frames && *position + i < length; ++i)
                    channels[c][i] = audio->channels[c][*position + i];
            const auto buffer = AudioPCMBuffer::floats(std::move(channels));
            // The buffer's time is the position of its first frame: 0, 4096, 8192 and so on for
            // 4096-frame buffers.
            deliver(&buffer, AudioTime{*position});
            *position += frames;
            return true;
        });
    return std::nullopt;
}

void FileAudioEngine::stop() {
    std::unique_ptr<TapThread> thread;
    {
        std::lock_guard lock(mutex_);
        // The thread is taken out under the lock and stopped after the lock is released, so mutex_
        // is not held while the thread winds down.
        thread = std::move(thread_);
    }
    if (thread) thread->stop();
}

} // namespace quorvel
