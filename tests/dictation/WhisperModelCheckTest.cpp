// The structural check of Whisper model files, on the real tiny model and on damaged copies of it.
#include "QuorvelApp/dictation/WhisperModelCheck.h"
#include "QuorvelApp/platform/Resources.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The model is read once per suite into a heap string that all tests share; if the resource is
// missing, every test is skipped.
class WhisperModelCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto path = pathForResource("ggml-tiny-q8_0", "bin");
        if (!path) return;
        std::ifstream in(*path, std::ios::binary);
        model_ = new std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    void SetUp() override {
        if (!model_) GTEST_SKIP() << "the tiny Whisper model is not among the resources: run scripts/setup";
    }

    // Returns a mutable reference: the bit-flip test edits the shared bytes in place and must
    // restore each one before moving on.
    static std::string& model() { return *model_; }
    // Where a tensor's record begins: its name sits after three counts and its dimensions.
    static std::size_t recordOf(const std::string& name, int dims) {
        const auto at = model().find(name);
        EXPECT_NE(at, std::string::npos) << name;
        // A record holds three 4-byte counts (dimensions, name length, type), then 4 bytes per
        // dimension, then the name; for a name with 2 dimensions, the record therefore begins 20
        // bytes before it.
        return at - 12 - 4 * std::size_t(dims);
    }
    // Works on its own copy, since bytes is taken by value, and writes the value in host byte
    // order.
    static std::string with32(std::string bytes, std::size_t offset, std::uint32_t value) {
        std::memcpy(bytes.data() + offset, &value, 4);
        return bytes;
    }

private:
    static inline std::string* model_ = nullptr;
};

// Offsets of the header's fields in a ggml Whisper file.
constexpr std::size_t kHyperParameters = 4, kFileType = 4 + 10 * 4, kFilters = 48, kFilterData = 56;
// The vocabulary starts after 80 × 201 four-byte filter values: 56 + 64320 = 64376.
constexpr std::size_t kVocabulary = kFilterData + 80 * 201 * 4;

TEST_F(WhisperModelCheckTest, TheRealModelPassesFromMemoryAndFromItsFile) {
    // Both the in-memory check and the file check must accept the intact model; otherwise every
    // refusal below would prove nothing.
    EXPECT_EQ(whisperModelFaultInBytes(model()), std::nullopt);
    EXPECT_EQ(whisperModelFault(*pathForResource("ggml-tiny-q8_0", "bin")), std::nullopt);
}

TEST_F(WhisperModelCheckTest, RefusesTruncatedJunkAndImpossibleSizes) {
    // The bytes from the first record up to the token embedding's record are what the "a tensor
    // twice" case appends.
    const std::size_t firstRecord = recordOf("decoder.positional_embedding", 2);
    const std::size_t embedding = recordOf("decoder.token_embedding.weight", 2);
    // A fixed seed gives the same junk on every run, so a failure can be repeated.
    std::mt19937 random(12);
    std::string junk(65536, '\0');
    for (char& c : junk) c = char(random());
    // The first 48 bytes cover the magic, the hyper-parameters and the file type, and stop before
    // the mel filter count.
    const std::string header = model().substr(0, kFilters);

    // Each damaged copy is made when its turn comes: the model is 43 MB.
    const std::vector<std::pair<const char*, std::function<std::string()>>> cases = {
        {"empty", [&] { return std::string(""); }},
        {"half a magic", [&] { return std::string(model().substr(0, 2)); }},
        {"magic only", [&] { return std::string(model().substr(0, 4)); }},
        {"magic then junk", [&] { return std::string(model().substr(0, 4) + junk); }},
        {"valid header then junk", [&] { return std::string(header + junk); }},
        {"cut in the hyper-parameters", [&] { return std::string(model().substr(0, 20)); }},
        {"cut in the mel filters", [&] { return std::string(model().substr(0, kFilterData + 1000)); }},
        {"cut in the vocabulary", [&] { return std::string(model().substr(0, kVocabulary + 100000)); }},
        {"cut in a tensor record", [&] { return std::string(model().substr(0, firstRecord + 6)); }},
        {"cut in the first tensor's data", [&] { return std::string(model().substr(0, firstRecord + 100)); }},
        {"cut in the middle", [&] { return std::string(model().substr(0, model().size() / 2)); }},
        {"one byte short", [&] { return std::string(model().substr(0, model().size() - 1)); }},
        {"vocabulary records only", [&] { return std::string(model().substr(0, firstRecord)); }},
        {"a byte too many", [&] { return std::string(model() + '\0'); }},
        {"a tensor twice", [&] { return std::string(model() + model().substr(firstRecord, embedding - firstRecord)); }},
        {"negative vocabulary size", [&] { return std::string(with32(model(), kHyperParameters, 0xFFFFFFFF)); }},
        {"negative encoder width", [&] { return std::string(with32(model(), kHyperParameters + 8, std::uint32_t(-384))); }},
        {"huge audio context", [&] { return std::string(with32(model(), kHyperParameters + 4, 0x7FFFFFFF)); }},
        {"huge decoder layers", [&] { return std::string(with32(model(), kHyperParameters + 32, 100000)); }},
        {"negative file type", [&] { return std::string(with32(model(), kFileType, 0xFFFFFFFF)); }},
        {"unknown file type", [&] { return std::string(with32(model(), kFileType, 2006)); }},
        {"future quantisation", [&] { return std::string(with32(model(), kFileType, 3007)); }},
        {"huge mel filter count", [&] { return std::string(with32(model(), kFilters, 0x40000000)); }},
        {"negative mel filter count", [&] { return std::string(with32(model(), kFilters, 0xFFFFFFB0)); }},
        {"huge vocabulary count", [&] { return std::string(with32(model(), kVocabulary, 0x7FFFFFFF)); }},
        {"negative vocabulary count", [&] { return std::string(with32(model(), kVocabulary, 0xFFFFFFFB)); }},
        {"huge token", [&] { return std::string(with32(model(), kVocabulary + 4, 0xFFFFFFF0)); }},
        {"negative tensor dimensions", [&] { return std::string(with32(model(), firstRecord, 0xFFFFFFFF)); }},
        {"five tensor dimensions", [&] { return std::string(with32(model(), firstRecord, 5)); }},
        {"negative name length", [&] { return std::string(with32(model(), firstRecord + 4, 0xFFFFFFFF)); }},
        {"huge name length", [&] { return std::string(with32(model(), firstRecord + 4, 0x7FFFFFFF)); }},
        {"unknown tensor type", [&] { return std::string(with32(model(), firstRecord + 8, 1000)); }},
        {"negative tensor dimension", [&] { return std::string(with32(model(), embedding + 16, 0xFFFFFFFF)); }},
        {"huge tensor dimension", [&] { return std::string(with32(model(), embedding + 16, 0x7FFFFFFF)); }},
        {"other tensor type", [&] { return std::string(with32(model(), embedding + 8, GGML_TYPE_F16)); }},
    };
    // Each lambda runs only on its own turn, so at most one damaged copy is alive at a time.
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto fault = whisperModelFaultInBytes(bytes());
        // Only the presence of a fault is required, not any particular message.
        EXPECT_TRUE(fault);
    }
}

// Every single flipped bit in the header, the mel filters' dimensions, the vocabulary count and a few
// tensor records (first, largest, last) is refused: whisper.cpp sizes its allocations from those.
TEST_F(WhisperModelCheckTest, RefusesEveryFlippedBitInTheFieldsThatSizeTheModel) {
    // Covers header and filter dimensions (bytes 0 to 55) and the 4-byte vocabulary count; the
    // loop below adds the four tensor records.
    std::vector<std::pair<std::size_t, std::size_t>> ranges = {{0, kFilterData}, {kVocabulary, kVocabulary + 4}};
    for (const auto& [name, dims] : std::vector<std::pair<std::string, int>>{
             {"decoder.positional_embedding", 2}, {"decoder.token_embedding.weight", 2},
             {"encoder.conv1.weight", 3}, {"encoder.blocks.3.attn.out.bias", 1}}) {
        const std::size_t start = recordOf(name, dims);
        // A record spans 12 + 4 × dims + the name length; for decoder.positional_embedding that is
        // 12 + 8 + 28 = 48 bytes.
        ranges.emplace_back(start, start + 12 + 4 * std::size_t(dims) + name.size());
    }
    std::string& bytes = model();
    int flips = 0;
    for (const auto& [begin, end] : ranges)
        for (std::size_t at = begin; at < end; ++at)
            for (int bit = 0; bit < 8; ++bit) {
                // A second XOR restores the byte, so each check sees a single flipped bit and the
                // shared model stays intact for later tests.
                bytes[at] = char(bytes[at] ^ (1 << bit));
                const bool refused = whisperModelFaultInBytes(bytes).has_value();
                bytes[at] = char(bytes[at] ^ (1 << bit));
                EXPECT_TRUE(refused) << "bit " << bit << " of byte " << at;
                ++flips;
            }
    // The ranges total 56 + 4 + 48 + 50 + 44 + 46 = 248 bytes, or 1984 flips; a count this high
    // shows the tensor names were found.
    EXPECT_GT(flips, 1000);
}

TEST_F(WhisperModelCheckTest, RefusesPathsThatAreNotReadableRegularFiles) {
    // The process id in the folder name keeps concurrent runs from sharing files.
    const fs::path folder = fs::temp_directory_path() / ("quorvel-model-check-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const auto fifo = (folder / "fifo.bin").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto locked = (folder / "locked.bin").string();
    std::ofstream(locked, std::ios::binary) << model().substr(0, 4096);
    // With every permission bit cleared, the file exists but cannot be opened for reading by its
    // non-root owner.
    fs::permissions(locked, fs::perms::none);
    for (const std::string& path : {folder.string(), fifo, (folder / "absent.bin").string(), locked}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(whisperModelFault(path));  // and returns: a FIFO without a writer is never opened
    }
    // Removes the FIFO, the locked file and the folder once all four paths have been checked.
    fs::remove_all(folder);
}

} // namespace
} // namespace quorvel
