// The WAV-file microphone and the engine selection by QUORVEL_MICROPHONE.
#include "QuorvelApp/platform/audio/FileAudioEngine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A WAV file from interleaved sample bytes.
std::filesystem::path writeWav(const std::string& name, std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                               std::uint16_t bits, const std::vector<unsigned char>& data, bool extensible = false) {
    // Each file goes to the system temp directory under a name built from `name`, so two calls
    // with the same name overwrite each other; every call in these tests passes a different name.
    auto path = std::filesystem::temp_directory_path() / ("quorvel-audio-" + name + ".wav");
    std::vector<unsigned char> bytes;
    // Writes the low `size` bytes of value, least significant first, which is the byte order RIFF
    // uses; for example, put(16, 4) appends 10 00 00 00.
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    auto tag = [&](const char* text) { bytes.insert(bytes.end(), text, text + 4); };
    // A plain PCM or float fmt body is 16 bytes; the extensible one adds cbSize (2), valid bits
    // (2), channel mask (4) and the sub-format GUID (16), for 40.
    const std::uint32_t fmtSize = extensible ? 40 : 16;
    tag("RIFF");
    // The RIFF size counts everything after this field: "WAVE" (4), the empty LIST header (8), the
    // fmt header (8) and body, and the data header (8) plus the samples. Four bytes of int16 data
    // with a 16-byte fmt give 4+8+16+8+8+4 = 48.
    put(4 + 8 + fmtSize + 8 + 8 + static_cast<std::uint32_t>(data.size()), 4);
    tag("WAVE");
    // An empty LIST chunk sits before fmt, so the reader has to walk chunks by their headers
    // rather than expect fmt right after WAVE.
    tag("LIST");  // a chunk to skip
    put(0, 4);
    tag("fmt ");
    put(fmtSize, 4);
    // 0xFFFE marks the extensible form; the real format code then goes into the sub-format GUID
    // below.
    put(extensible ? 0xFFFE : format, 2);
    put(channels, 2);
    put(rate, 4);
    // Byte rate is rate × channels × bytes per sample, and block align is channels × bytes per
    // sample; 48000 Hz stereo 16-bit gives 192000 and 4.
    put(rate * channels * bits / 8, 4);
    put(channels * bits / 8, 2);
    put(bits, 2);
    if (extensible) {
        // cbSize 22 is the length of the extension that follows: valid bits, channel mask and the
        // 16-byte GUID.
        put(22, 2);
        put(bits, 2);
        put(0, 4);
        put(format, 2);  // first two bytes of the sub-format GUID
        // The remaining 14 GUID bytes are zero; only the format code in the first two varies.
        for (int i = 0; i < 14; ++i) bytes.push_back(0);
    }
    tag("data");
    put(static_cast<std::uint32_t>(data.size()), 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Splits each value into little-endian bytes, low byte first; -32768 (0x8000) becomes 00 80.
std::vector<unsigned char> int16s(std::initializer_list<std::int16_t> values) {
    std::vector<unsigned char> bytes;
    for (auto v : values) {
        bytes.push_back(static_cast<unsigned char>(v & 0xFF));
        bytes.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    }
    return bytes;
}

// Copies the floats' raw 4-byte representations in host byte order, as the data of a format-3
// (IEEE float) WAV.
std::vector<unsigned char> floats(std::initializer_list<float> values) {
    std::vector<unsigned char> bytes(values.size() * 4);
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

TEST(WavFile, ReadsEveryEncodingIntoFloatChannels) {
    struct Case {
        std::string name;
        std::filesystem::path file;
        AudioFormat format;
        std::vector<std::vector<float>> channels;
    };
    // Expected values are the integer scaled to [-1, 1). With int16 over 32768, 16384 gives 0.5
    // and 32767 gives just under 1. uint8 is offset by 128, so (192-128)/128 = 0.5. For int24,
    // bytes 00 00 40 make 0x400000, which is half of 2^23. Frames are interleaved, so in the
    // stereo case channel 0 gets 16384 and -16384.
    const Case cases[] = {
        {"int16 stereo", writeWav("s16", 1, 2, 48000, 16, int16s({16384, -32768, -16384, 32767})), {48000, 2},
         {{0.5f, -0.5f}, {-1.0f, 32767 / 32768.0f}}},
        {"float mono", writeWav("f32", 3, 1, 16000, 32, floats({0.25f, -0.75f})), {16000, 1}, {{0.25f, -0.75f}}},
        {"extensible float", writeWav("ext", 3, 1, 44100, 32, floats({0.125f}), true), {44100, 1}, {{0.125f}}},
        {"uint8", writeWav("u8", 1, 1, 8000, 8, {192, 64}), {8000, 1}, {{0.5f, -0.5f}}},
        {"int24", writeWav("s24", 1, 1, 96000, 24, {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0}), {96000, 1}, {{0.5f, -0.5f}}},
        {"int32", writeWav("s32", 1, 1, 32000, 32, {0x00, 0x00, 0x00, 0x40}), {32000, 1}, {{0.5f}}},
    };
    for (const auto& c : cases) {
        WavAudio audio;
        // readWavFile yields nothing on success and an error message otherwise, as the next test
        // compares, so success is asserted as false.
        ASSERT_FALSE(readWavFile(c.file.string(), audio)) << c.name;
        EXPECT_EQ(audio.format.sampleRate, c.format.sampleRate) << c.name;
        EXPECT_EQ(audio.format.channelCount, c.format.channelCount) << c.name;
        // The samples come out de-interleaved, one vector per channel. They can be compared
        // exactly because every scaling above is exact in float.
        EXPECT_EQ(audio.channels, c.channels) << c.name;
    }
}

TEST(WavFile, ReportsWhatIsWrong) {
    WavAudio audio;
    // Three failures, each reported with the path: a file that cannot be opened, one without a
    // RIFF header, and format 2 at 4 bits, whose code and width the message repeats.
    EXPECT_EQ(readWavFile("/nonexistent/voice.wav", audio), "cannot open /nonexistent/voice.wav");
    const auto text = std::filesystem::temp_directory_path() / "quorvel-audio-text.wav";
    std::ofstream(text) << "not a riff file at all";
    EXPECT_EQ(readWavFile(text.string(), audio), text.string() + " is not a WAV file");
    const auto adpcm = writeWav("adpcm", 2, 1, 8000, 4, {0, 0});
    EXPECT_EQ(readWavFile(adpcm.string(), audio), adpcm.string() + ": unsupported WAV encoding (format 2, 4 bits)");
}

// Collects what the tap receives.
struct Tap {
    // Guards buffers and times, which the tap callback fills from the engine's side while the test
    // reads them.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<AudioPCMBuffer> buffers;
    std::vector<std::uint64_t> times;

    // The callback captures this, so the Tap has to outlive every call the engine makes to it.
    // Each call stores the buffer and its sampleTime, then wakes the waiters.
    AudioTapBlock block() {
        return [this](const AudioPCMBuffer& buffer, const AudioTime& time) {
            std::lock_guard lock(mutex);
            buffers.push_back(buffer);
            times.push_back(time.sampleTime);
            arrived.notify_all();
        };
    }
    // Returns false if fewer than count buffers have come within 10 s; the predicate also covers
    // spurious wakeups.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 10s, [&] { return buffers.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return buffers.size();
    }
};

// 6000 file frames against three 4096-frame buffers (12288 frames). The second buffer therefore
// holds frames 4096 to 5999 (1904 frames) and then 2192 zeros, and the third is all silence.
TEST(FileMicrophone, DeliversTheFileInBuffersAtItsOwnRateThenSilence) {
    // 6000 frames of two channels at 96 kHz: a buffer of 4096 frames every ~43 ms.
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 6000; ++i) {
        // Left is i and right is -i, so every sample encodes its frame number: frame f reads back
        // as f/32768 and -f/32768.
        samples.push_back(static_cast<std::int16_t>(i));
        samples.push_back(static_cast<std::int16_t>(-i));
    }
    std::vector<unsigned char> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    FileAudioEngine engine(writeWav("ramp", 1, 2, 96000, 16, bytes).string());
    EXPECT_EQ(engine.inputFormat().sampleRate, 96000);
    EXPECT_EQ(engine.inputFormat().channelCount, 2u);
    Tap tap;
    engine.installTap(4096, engine.inputFormat(), tap.block());
    ASSERT_FALSE(engine.start());
    ASSERT_TRUE(tap.waitFor(3));
    engine.stop();
    // The count is taken right after stop() and compared at the end, so any buffer delivered after
    // stop() would show.
    const auto after = tap.count();
    std::lock_guard lock(tap.mutex);
    EXPECT_EQ(tap.times[0], 0u);
    // sampleTime advances by the frames delivered: 0 for the first buffer, 4096 for the second.
    EXPECT_EQ(tap.times[1], 4096u);
    for (std::size_t b = 0; b < 3; ++b) {
        const auto& buffer = tap.buffers[b];
        ASSERT_EQ(buffer.frameLength(), 4096u);
        ASSERT_EQ(buffer.channelCount(), 2u);
        for (std::uint32_t i = 0; i < 4096; ++i) {
            const std::uint32_t frame = static_cast<std::uint32_t>(b) * 4096 + i;
            // Past frame 5999 the file has ended, so the engine must supply zeros rather than stop
            // delivering.
            const float expected = frame < 6000 ? static_cast<float>(frame) / 32768.0f : 0.0f;
            ASSERT_EQ(buffer.floatChannelData()[0][i], expected) << frame;
            ASSERT_EQ(buffer.floatChannelData()[1][i], -expected) << frame;
        }
    }
    EXPECT_EQ(tap.buffers.size(), after);  // nothing after stop()
}

// The tap removes itself, stops its engine and destroys it from inside its own callback, while the
// test only waits on shared state.
TEST(FileMicrophone, CanBeStoppedAndDestroyedFromItsOwnTap) {
    const auto file = writeWav("short", 3, 1, 96000, 32, floats({0.1f, 0.2f}));
    // The tap thread may still be running when the test has seen what it waits for: what it touches is
    // shared with it, never on the test's stack.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        bool tapReleased = false;
        std::unique_ptr<FileAudioEngine> engine;
    };
    auto shared = std::make_shared<Shared>();
    shared->engine = std::make_unique<FileAudioEngine>(file.string());
    // Dropped with the last copy of the tap: once the engine has let the tap go, no call can follow.
    std::shared_ptr<void> tapAlive(nullptr, [weak = std::weak_ptr<Shared>(shared)](void*) {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->tapReleased = true;
            state->changed.notify_all();
        }
    });
    shared->engine->installTap(1024, shared->engine->inputFormat(),
                               [shared, tapAlive](const AudioPCMBuffer&, const AudioTime&) {
                                   // The engine is moved out under the lock, so only the first
                                   // call finds it; any later call sees null and only notifies.
                                   std::unique_ptr<FileAudioEngine> self;
                                   {
                                       std::lock_guard lock(shared->mutex);
                                       ++shared->calls;
                                       self = std::move(shared->engine);
                                   }
                                   if (self) {
                                       self->removeTap();
                                       self->stop();
                                       self.reset();
                                   }
                                   std::lock_guard lock(shared->mutex);
                                   shared->changed.notify_all();
                               });
    // After this reset the tap lambda holds the only copy, so tapReleased turns true exactly when
    // the engine drops the callback.
    tapAlive.reset();
    ASSERT_FALSE(shared->engine->start());
    std::unique_lock lock(shared->mutex);
    // First the tap has run and taken the engine, then the engine has let the callback go. calls
    // == 1 shows no call came during or after teardown.
    ASSERT_TRUE(shared->changed.wait_for(lock, 60s, [&] { return shared->calls > 0 && !shared->engine; }));
    ASSERT_TRUE(shared->changed.wait_for(lock, 60s, [&] { return shared->tapReleased; }));
    EXPECT_EQ(shared->calls, 1);
}

// setenv lasts for the rest of the process. "none" and a missing path both give an engine whose
// rate is 0 and whose start() returns an error with a description; an existing file gives a
// FileAudioEngine at the file's rate.
TEST(MicrophoneSelection, FollowsQuorvelMicrophone) {
    setenv("QUORVEL_MICROPHONE", "none", 1);
    auto none = makeAudioEngine();
    EXPECT_EQ(none->inputFormat().sampleRate, 0);
    auto error = none->start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "no audio input (QUORVEL_MICROPHONE=none)");

    setenv("QUORVEL_MICROPHONE", "/nonexistent/voice.wav", 1);
    auto missing = makeAudioEngine();
    EXPECT_EQ(missing->inputFormat().sampleRate, 0);
    error = missing->start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "cannot open /nonexistent/voice.wav");

    const auto file = writeWav("select", 3, 1, 22050, 32, floats({0.5f}));
    setenv("QUORVEL_MICROPHONE", file.c_str(), 1);
    auto played = makeAudioEngine();
    EXPECT_NE(dynamic_cast<FileAudioEngine*>(played.get()), nullptr);
    EXPECT_EQ(played->inputFormat().sampleRate, 22050);
}

} // namespace
} // namespace quorvel
