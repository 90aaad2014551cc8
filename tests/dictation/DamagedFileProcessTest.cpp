// Damaged Whisper models, microphone recordings and cue sounds, each taken by the real loaders in a child
// process: every one must end in the program's message or a clean refusal, never in a crash, and within a
// modest peak memory.
#include "QuorvelApp/platform/Resources.h"
#include "support/MeasuredRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::MeasuredRun;

// Every probe run must report a peak below this shared limit; only the probe's own figure is
// checked against it, not the wait4 figure.
constexpr long kPeakLimitKilobytes = testing::kModestPeakKilobytes;

// Each test gets a scratch folder named after the process id, writes damaged files into it, and
// hands them to the damaged_file_probe binary in a child process. Failures are judged from the
// probe's printed lines and from how it exited.
class DamagedFileProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrently running test processes out of each other's folders.
        folder = fs::temp_directory_path() / ("quorvel-damaged-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        // PROBE_DIR comes from the build as a compile-time definition; the probe binary must
        // already exist there.
        probe = (fs::path(PROBE_DIR) / "damaged_file_probe").string();
    }
    // remove_all also takes the FIFO, the subdirectory and any files the probe left behind, so
    // each test starts from an empty folder.
    void TearDown() override { fs::remove_all(folder); }

    // Writes the bytes unchanged (binary mode, no newline translation) and returns the path. An
    // existing file of that name is overwritten, which lets a loop reuse one name for every case.
    std::string write(const std::string& name, const std::string& bytes) {
        const auto path = (folder / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The microphone is chosen through QUORVEL_MICROPHONE in the child's environment, not by an
    // argument; "none" is the default, and the microphone test passes a file path instead.
    MeasuredRun run(const std::vector<std::string>& arguments, const std::string& microphone = "none") {
        return testing::runMeasured(probe, arguments, {"QUORVEL_MICROPHONE=" + microphone},
                                    (folder / "probe").string());
    }
    // Returns, in order, every line of text that starts with prefix, each with its newline, or ""
    // when none does. rfind(prefix, 0) only tries position 0, so it is a starts-with test:
    // "a\nprobe: done\nb" with prefix "probe:" gives "probe: done\n".
    static std::string lines(const std::string& text, const std::string& prefix) {
        std::string found;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) found += line + "\n";
        return found;
    }

    // The probe's own high-water mark, in kilobytes, or -1 when it did not get to say.
    static long probePeak(const MeasuredRun& result) {
        // If the probe printed the line twice, stol still reads only the first number, because it
        // stops at the first newline.
        const std::string line = lines(result.output, "probe: peak ");
        return line.empty() ? -1 : std::stol(line.substr(std::strlen("probe: peak ")));
    }
    // Both peaks are printed in whole megabytes (integer division by 1024). A probe that died
    // before reporting gives -1, which fails the greater-than-zero check.
    static void expectModestPeak(const std::string& what, const MeasuredRun& result) {
        const long peak = probePeak(result);
        std::printf("[ figures  ] %-48s peak %4ld MB (wait4, with the test's own: %ld MB)\n", what.c_str(),
                    peak / 1024, result.peakKilobytes / 1024);
        EXPECT_GT(peak, 0) << result.describe();
        EXPECT_LT(peak, kPeakLimitKilobytes) << result.describe();
    }

    fs::path folder;
    std::string probe;
};

// Returns a copy with the four bytes at offset replaced by value; memcpy writes them in the host's
// byte order. offset + 4 must not exceed the size.
std::string with32(std::string bytes, std::size_t offset, std::uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
}
// Returns a copy with one bit toggled: flipped(model, 13, 6) XORs byte 13 with 0x40. bit must be 0
// to 7.
std::string flipped(std::string bytes, std::size_t offset, int bit) {
    bytes[offset] = char(bytes[offset] ^ (1 << bit));
    return bytes;
}

// A file that cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(DamagedFileProcessTest, DamagedWhisperModelsGiveTheMessageAndDictationGoesOff) {
    // Without the model in the resources the test is skipped rather than failed.
    const auto real = pathForResource("ggml-tiny-q8_0", "bin");
    if (!real) GTEST_SKIP() << "the tiny Whisper model is not among the resources: run scripts/setup";
    const std::string model = readAll(*real);
    // Where the vocabulary count sits: the header cases at 4 to 48 hit the magic's
    // hyper-parameters, and 56 is followed by 80 × 201 four-byte mel-filter values, so vocabulary
    // is 64376 and vocabulary + 4 is the first token's length.
    const std::size_t vocabulary = 56 + 80 * 201 * 4;
    // A tensor record begins 20 bytes before its name: dimension count, name length and type (the
    // cases at +4 and +8 target these), then two dimensions.
    const std::size_t firstRecord = model.find("decoder.positional_embedding") - 20;
    const std::size_t embedding = model.find("decoder.token_embedding.weight") - 20;
    // First byte after the token embedding's name, where that tensor's data starts.
    const std::size_t embeddingData = embedding + 20 + std::strlen("decoder.token_embedding.weight");
    // A fixed seed gives the same junk and the same random offsets on every run, so a failing case
    // can be reproduced.
    std::mt19937 random(2024);
    // One MiB of pseudo-random bytes; char() keeps the low eight bits of each draw.
    std::string junk(1 << 20, '\0');
    for (char& c : junk) c = char(random());

    // Damage a structural check cannot see (in the weights, the mel filters' values or a token's bytes)
    // leaves a file whisper.cpp takes.
    enum Outcome { refused, loads, either };
    struct Case {
        std::string name;
        std::function<std::string()> bytes;  // made when its turn comes: a copy of the model each
        Outcome outcome;
    };
    // Each case builds its bytes only when the loop reaches it, so only one damaged copy of the
    // model is in memory at a time. The lambdas capture model, junk and the offsets by reference,
    // so these must outlive the loop.
    std::vector<Case> cases = {
        {"the real model", [&] { return std::string(model); }, loads},
        {"empty", [&] { return std::string(""); }, refused},
        {"magic only", [&] { return std::string(model.substr(0, 4)); }, refused},
        {"magic then junk", [&] { return std::string(model.substr(0, 4) + junk); }, refused},
        {"valid header then junk", [&] { return std::string(model.substr(0, 56) + junk); }, refused},
        {"cut in the hyper-parameters", [&] { return std::string(model.substr(0, 30)); }, refused},
        {"cut in the vocabulary", [&] { return std::string(model.substr(0, vocabulary + 200000)); }, refused},
        {"cut in half", [&] { return std::string(model.substr(0, model.size() / 2)); }, refused},
        {"one byte short", [&] { return std::string(model.substr(0, model.size() - 1)); }, refused},
        {"negative vocabulary size", [&] { return std::string(with32(model, 4, 0xFFFFFFFF)); }, refused},
        {"negative encoder width", [&] { return std::string(with32(model, 12, std::uint32_t(-384))); }, refused},
        {"huge audio context", [&] { return std::string(with32(model, 8, 0x7FFFFFFF)); }, refused},
        {"huge decoder layers", [&] { return std::string(with32(model, 36, 100000)); }, refused},
        {"negative file type", [&] { return std::string(with32(model, 44, 0xFFFFFFFF)); }, refused},
        {"huge mel filters", [&] { return std::string(with32(model, 48, 0x40000000)); }, refused},
        {"huge vocabulary count", [&] { return std::string(with32(model, vocabulary, 0x7FFFFFFF)); }, refused},
        {"huge token", [&] { return std::string(with32(model, vocabulary + 4, 0xFFFFFFF0)); }, refused},
        {"negative tensor dimensions", [&] { return std::string(with32(model, firstRecord, 0xFFFFFFFF)); }, refused},
        {"huge tensor name", [&] { return std::string(with32(model, firstRecord + 4, 0x7FFFFFFF)); }, refused},
        {"huge tensor dimension", [&] { return std::string(with32(model, embedding + 16, 0x7FFFFFFF)); }, refused},
        {"flipped bit in the encoder width", [&] { return std::string(flipped(model, 13, 6)); }, refused},
        {"flipped bit in the text context", [&] { return std::string(flipped(model, 24, 7)); }, refused},
        {"flipped bit in a token length", [&] { return std::string(flipped(model, vocabulary + 4, 5)); }, refused},
        {"flipped bit in a tensor type", [&] { return std::string(flipped(model, embedding + 8, 1)); }, refused},
        {"flipped bit in the vocabulary dimension", [&] { return std::string(flipped(model, embedding + 17, 2)); }, refused},
        {"flipped bits in the weights", [&] { return std::string(flipped(flipped(model, embeddingData + 1000, 3), model.size() - 5000, 7)); }, loads},
    };
    // And single flipped bits anywhere (most land in the weights, which load; the rest must be refused).
    std::uniform_int_distribution<std::size_t> anywhere(0, model.size() - 1);
    // at is captured by value because the loop variable goes out of scope. The bit is at % 8, so a
    // single draw chooses both byte and bit.
    for (int i = 0; i < 6; ++i) {
        const std::size_t at = anywhere(random);
        cases.push_back({"random flipped bit at " + std::to_string(at), [&, at] { return flipped(model, at, int(at % 8)); },
                         either});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses model.bin, and the file is removed at the end of the iteration.
        const auto path = write("model.bin", c.bytes());
        const MeasuredRun result = run({"dictation", path});
        // ASSERT ends the whole test at the first crash or unclean exit, so the cases after it do
        // not run.
        ASSERT_TRUE(result.exitedCleanly()) << result.describe();
        expectModestPeak("model: " + c.name, result);
        // Because lines returns every match, comparing with this single line requires exactly one
        // failure message, and it must name this exact path.
        const std::string failure = "[Dictation] Failed to initialize whisper model at: " + path + "\n";
        const std::string warmed = "[Dictation] Whisper warmed up\n";
        if (c.outcome == loads) {
            EXPECT_EQ(lines(result.output, "[Dictation] Failed to initialize"), "") << result.describe();
            // The prefix is warmed without its newline; comparing with warmed itself requires
            // exactly one warm-up line.
            EXPECT_EQ(lines(result.output, warmed.substr(0, warmed.size() - 1)), warmed) << result.describe();
        } else if (c.outcome == refused) {
            EXPECT_EQ(lines(result.output, "[Dictation] Failed to initialize"), failure) << result.describe();
        }
        // The rest of dictation goes on: the microphone is still set up.
        EXPECT_NE(lines(result.output, "[Dictation] Failed to start audio engine"), "") << result.describe();
        // The probe prints this once it has finished its work, so its absence means it stopped
        // early.
        EXPECT_NE(lines(result.output, "probe: done"), "") << result.describe();
        fs::remove(path);
    }
}

// The 44-byte header of a mono 16-bit WAV with `frames` samples, with room to damage any field.
std::string wavHeader(std::uint32_t frames) {
    // A 44-byte header: RIFF size, then a 16-byte fmt chunk, then the data chunk's header. put32
    // and put16 append in host byte order.
    std::string bytes = "RIFF";
    auto put32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size counts everything after this field: the 36 header bytes that follow plus the
    // data, so 8000 frames give 36 + 16000 = 16036.
    put32(36 + frames * 2);
    bytes += "WAVEfmt ";
    // fmt chunk length 16, then format 1 (PCM) and 1 channel.
    put32(16);
    put16(1);
    put16(1);
    // 16000 samples/s; byte rate 32000 = 16000 × 1 channel × 2 bytes; block align 2; 16 bits per
    // sample.
    put32(16000);
    put32(32000);
    put16(2);
    put16(16);
    bytes += "data";
    // Data chunk size: 8000 frames give 16000 bytes.
    put32(frames * 2);
    return bytes;
}

// Half a second of a sine at 16 kHz, peak 8000, advancing 0.1 radians per sample (about 255 Hz).
std::string goodWav() {
    std::string bytes = wavHeader(8000);
    for (int i = 0; i < 8000; ++i) {
        const auto sample = std::int16_t(8000 * std::sin(i * 0.1));
        bytes.append(reinterpret_cast<const char*>(&sample), 2);
    }
    return bytes;
}

// plays is whether the cue player accepts the file. microphoneStarts copies it by default, because
// a default member initializer may read a member declared before it, so a three-value case has
// equal flags.
struct WavCase {
    std::string name, bytes;
    bool plays;
    bool microphoneStarts = plays;  // a recording without samples is a silent microphone, not a fault
};

// Offsets into the header: 16 is the fmt chunk length, 22 channels, 24 sample rate, 32 block align
// with bits per sample in the two bytes after it, and 40 the data size.
std::vector<WavCase> damagedWavs() {
    const std::string good = goodWav();
    std::string eightBitWide = with32(good, 22, 0xFFFF);  // 65535 channels
    // At offset 32 the low 16 bits set block align to 65535 and the high 16 bits set bits per
    // sample to 8.
    eightBitWide = with32(eightBitWide, 32, 0x0008FFFF);   // block align 65535, 8 bits
    return {
        {"good", good, true},
        {"format chunk claims 0xFFFFFFF0 bytes", with32(good, 16, 0xFFFFFFF0), false},
        {"format chunk claims 0x7FFFFFFF bytes", with32(good, 16, 0x7FFFFFFF), false},
        {"65535 channels of 8 bits", eightBitWide, false},
        {"65535 channels of 16 bits", with32(with32(good, 22, 0xFFFF), 32, 0x0010FFFE), false},
        {"no channels", with32(good, 22, 0), false},
        {"huge sample rate", with32(good, 24, 0x7FFFFFFF), false},
        // The microphone plays what the file holds; a cue player cannot (Qt waits for the rest for ever).
        {"data claims 4 GB", with32(good, 40, 0xFFFFFFF0), false, true},
        {"an unknown chunk claims 4 GB", good.substr(0, 12) + "junk" + std::string("\xF0\xFF\xFF\xFF", 4) +
                                             good.substr(12), false},
        {"header only", good.substr(0, 44), false, true},
        {"cut in the format chunk", good.substr(0, 30), false},
    };
}

TEST_F(DamagedFileProcessTest, DamagedMicrophoneFilesGiveOneLineAndNoCrash) {
    std::vector<WavCase> cases = damagedWavs();
    // The directory, FIFO and missing-path cases come after the file cases and have no WavCase, so
    // the loop below expects them to fail.
    const auto directory = (folder / "directory").string();
    fs::create_directories(directory);
    const auto fifo = (folder / "fifo.wav").string();
    // No process ever writes to this FIFO.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::pair<std::string, std::string>> paths;  // name, path
    // Files are numbered by their index, so each case has its own file and paths[i] corresponds to
    // cases[i].
    for (const auto& c : cases) paths.emplace_back(c.name, write("mic-" + std::to_string(paths.size()) + ".wav", c.bytes));
    paths.emplace_back("a directory", directory);
    paths.emplace_back("a FIFO", fifo);
    paths.emplace_back("a missing file", (folder / "absent.wav").string());

    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& [name, path] = paths[i];
        SCOPED_TRACE(name);
        // Indexes past the file cases are the directory, FIFO and missing file, which never play.
        const bool plays = i < cases.size() && cases[i].microphoneStarts;
        // The path reaches the probe as the QUORVEL_MICROPHONE value; the arguments stay the same
        // for every case.
        const MeasuredRun result = run({"dictation", "-"}, path);
        ASSERT_TRUE(result.exitedCleanly()) << result.describe();
        expectModestPeak("microphone: " + name, result);
        const std::string failed = lines(result.output, "[Dictation] Failed to start audio engine: ");
        if (plays) {
            EXPECT_EQ(failed, "") << result.describe();
        } else {
            // A failing microphone must give exactly one failure line, and that line must name the
            // path.
            EXPECT_EQ(std::count(failed.begin(), failed.end(), '\n'), 1) << result.describe();
            EXPECT_NE(failed.find(path), std::string::npos) << result.describe();
        }
        EXPECT_NE(lines(result.output, "probe: done"), "") << result.describe();
    }
}

// The same damaged WAV files, loaded as a cue sound: only the ones marked plays may be accepted.
TEST_F(DamagedFileProcessTest, DamagedCueFilesAreRefusedQuicklyAndSmall) {
    for (const auto& c : damagedWavs()) {
        SCOPED_TRACE(c.name);
        const auto path = write("cue.wav", c.bytes);
        const MeasuredRun result = run({"cue", path});
        ASSERT_TRUE(result.exitedCleanly()) << result.describe();
        expectModestPeak("cue: " + c.name, result);
        // Comparing with the full line requires exactly one acceptance for a playable file and
        // none for the rest.
        EXPECT_EQ(lines(result.output, "probe: cue accepted"), c.plays ? "probe: cue accepted\n" : "")
            << result.describe();
    }
}

} // namespace
} // namespace quorvel
