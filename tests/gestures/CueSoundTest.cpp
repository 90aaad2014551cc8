// The generated cue files, the WAVE reader that decides whether a cue can play, and the QSoundEffect
// players.
#include "QuorvelApp/gestures/CueSounds.h"
#include "QuorvelApp/platform/Resources.h"
#include "QuorvelApp/platform/sound/AudioPlayer.h"
#include "QuorvelApp/platform/sound/Wav.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Each of the five cue names must resolve through pathForResource and parse as mono WAVE at
// kCueSampleRate. Each must also last between 0.02 and 0.6 seconds: for example, frames equal to a
// tenth of the sample rate give 0.1 s and pass. The raw bytes are kept so the pairwise loop below
// can demand that no two files are identical.
TEST(CueSoundTest, TheBuildPutsFiveShortDistinctCuesAmongTheResources) {
    std::vector<std::string> contents;
    for (const char* name : {"click", "beep_up", "beep_down", "pingbing", "softbuzz"}) {
        SCOPED_TRACE(name);
        auto path = pathForResource(name, "wav");
        // An ASSERT inside the loop returns from the whole test, so one missing resource leaves
        // the later names unchecked; the message names the directory that was searched.
        ASSERT_TRUE(path) << "in " << resourcesDirectory();
        std::string error;
        auto info = readWavInfo(*path, &error);
        ASSERT_TRUE(info) << error;
        EXPECT_EQ(info->channels, 1);
        EXPECT_EQ(info->sampleRate, kCueSampleRate);
        const double seconds = double(info->frames) / info->sampleRate;
        EXPECT_GT(seconds, 0.02);
        EXPECT_LT(seconds, 0.6);
        std::ifstream in(*path, std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // j starts after i, so each unordered pair is compared once: five files make ten comparisons.
    for (std::size_t i = 0; i < contents.size(); ++i)
        for (std::size_t j = i + 1; j < contents.size(); ++j) EXPECT_NE(contents[i], contents[j]) << i << " " << j;
}

// Checks the samples as synthesised rather than the files. The peak absolute value must be above
// 0.2 and at most 1.0, and the final sample must be within 0.01 of zero.
TEST(CueSoundTest, SynthesisedCuesStayInRangeAndEndSilently) {
    for (const auto& cue : synthesiseCueSounds()) {
        SCOPED_TRACE(cue.name);
        float peak = 0;
        for (float s : cue.samples) peak = std::max(peak, std::abs(s));
        EXPECT_GT(peak, 0.2f);
        EXPECT_LE(peak, 1.0f);  // never clipped
        EXPECT_LT(std::abs(cue.samples.back()), 0.01f);
    }
}

// Gives each test a scratch folder named after the process id and removes it with everything in it
// afterwards; file() writes raw bytes there and returns the path.
class WavTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("quorvel-wav-" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    std::string file(const std::string& name, const std::string& bytes) {
        auto path = (folder / name).string();
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes it, so the bytes are on disk before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path folder;
};

TEST_F(WavTest, ReadsWhatItWritesAndRefusesWhatIsNotPlayableAudio) {
    const auto good = (folder / "good.wav").string();
    ASSERT_TRUE(writeWav16(good, 22050, std::vector<float>(441, 0.5f)));
    auto info = readWavInfo(good);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleRate, 22050);
    EXPECT_EQ(info->bitsPerSample, 16);
    EXPECT_EQ(info->frames, 441u);

    std::string whole;
    {
        std::ifstream in(good, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The offsets used here follow the canonical 44-byte WAVE header. Keeping 36 bytes cuts the
    // file before the data chunk header, and keeping 44 leaves a data chunk with no samples after
    // it.
    std::string noData = whole.substr(0, 36);
    std::string emptyData = whole.substr(0, 44);
    std::string badFormat = whole;
    // Byte 20 is the low byte of the format tag, where 1 means PCM.
    badFormat[20] = 2;  // ADPCM
    // Returns a copy of the good file with one 32-bit field overwritten in host byte order. The
    // offsets are the fmt chunk size (16), channel count (22), sample rate (24) and data chunk
    // size (40).
    auto with32 = [&](std::size_t offset, std::uint32_t value) {
        std::string bytes = whole;
        std::memcpy(bytes.data() + offset, &value, 4);
        return bytes;
    };
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"missing", ""}, {"text.wav", "this is not audio at all"}, {"short.wav", "RIFF"},
        {"nodata.wav", noData}, {"empty.wav", emptyData}, {"adpcm.wav", badFormat},
        {"huge-format.wav", with32(16, 0xFFFFFFF0)}, {"wide.wav", with32(22, 0x0008FFFF)},
        {"fast.wav", with32(24, 0x7FFFFFFF)}, {"cut-data.wav", whole.substr(0, whole.size() - 2)},
        {"huge-data.wav", with32(40, 0xFFFFFFF0)}, {"directory", ""}, {"fifo", ""},
    };
    // The directory and fifo are real filesystem objects that exist but are not regular files.
    // Opening a FIFO for reading without O_NONBLOCK blocks until a writer appears, so this case
    // also makes a reader that blocks hang the test.
    fs::create_directories(folder / "directory");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    for (const auto& [name, bytes] : bad) {
        SCOPED_TRACE(name);
        // "missing" maps to absent.wav, which is never created, and the other special names use
        // the objects made above. Every case must return nothing and leave a non-empty error.
        const bool special = name == "missing" || name == "directory" || name == "fifo";
        const auto path = special ? (folder / (name == "missing" ? "absent.wav" : name)).string() : file(name, bytes);
        std::string error;
        EXPECT_FALSE(readWavInfo(path, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(WavTest, SoundEffectPlayersRefuseBadFilesAndPlayGoodOnesFromTheStart) {
    // Static because QCoreApplication keeps references to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "cue_test";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto factory = makeSoundEffectPlayerFactory();
    std::string error;
    EXPECT_FALSE(factory->playerWithContentsOfFile(file("bad.wav", "nonsense"), &error));
    EXPECT_FALSE(error.empty());
    // Only the result is checked here; error still holds text from the previous call.
    EXPECT_FALSE(factory->playerWithContentsOfFile((folder / "absent.wav").string(), &error));

    const auto good = (folder / "good.wav").string();
    ASSERT_TRUE(writeWav16(good, 44100, std::vector<float>(4410, 0.25f)));
    auto player = factory->playerWithContentsOfFile(good, &error);
    ASSERT_TRUE(player) << error;
    player->setVolume(0.25f);
    EXPECT_FLOAT_EQ(player->volume(), 0.25f);
    EXPECT_TRUE(player->prepareToPlay());
    // Without a sound device Qt only logs; playing must neither block nor crash, from any thread.
    player->setCurrentTime(0);
    EXPECT_TRUE(player->play());
    // A second rewind-and-play from another thread, joined at once. The processEvents calls then
    // run anything posted to the application thread, both before and after the player is
    // destroyed.
    std::thread([&] {
        player->setCurrentTime(0);
        player->play();
    }).join();
    QCoreApplication::processEvents();
    player.reset();
    QCoreApplication::processEvents();
}

} // namespace
} // namespace quorvel
