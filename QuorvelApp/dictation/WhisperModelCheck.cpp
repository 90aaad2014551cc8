/*
 * Walks a ggml Whisper model file in the order whisper.cpp's loader reads it and returns the first
 * structural fault as a message, or none. Both entry points wrap their source in a ModelFile,
 * whose reads and skips refuse to go past the end, and hand it to structureFault. structureFault
 * reads the magic and eleven hyper-parameters, which hyperParameterFault matches against kFamilies
 * and the fixed contexts. It then skips the mel filters and token bytes. Each tensor record is
 * matched against the table expectedTensors builds from those hyper-parameters, and its data is
 * skipped by the size dataBytes gives, so the weights are seeked over and never read.
 */
#include "QuorvelApp/dictation/WhisperModelCheck.h"

#include <ggml.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace quorvel {
namespace {

// The shapes Whisper has been released in: encoder width, heads and layers go together. Distilled and
// "turbo" models keep the encoder and shorten the decoder, so the decoder may have fewer layers.
struct Family {
    // One row per released size: hyperParameterFault finds the row by encoder width, then requires
    // the heads and encoder layers to match that row exactly.
    std::int32_t state, heads, layers;
};
constexpr std::array<Family, 5> kFamilies{{{384, 6, 4}, {512, 8, 6}, {768, 12, 12}, {1024, 16, 24}, {1280, 20, 32}}};
constexpr std::int32_t kAudioContext = 1500, kTextContext = 448, kFftBins = 201;
constexpr std::int32_t kSmallestVocabulary = 51864, kLargestVocabulary = 51866;
// Upper bounds on a vocabulary entry's byte length and on a tensor record's name length, checked
// before those bytes are skipped or read.
constexpr std::uint32_t kLongestToken = 256, kLongestTensorName = 64;

// The weight type of each file type whisper.cpp accepts; none for the rest (ggml asserts on those).
std::optional<ggml_type> weightType(std::int32_t fileType) {
    // Takes the ftype alone: callers strip the quantisation version with % GGML_QNT_VERSION_FACTOR
    // before calling.
    switch (fileType) {
    case GGML_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_BF16: return GGML_TYPE_BF16;
    case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    default: return std::nullopt;
    }
}

// Dimensions in ggml order, where ne[0] is the row length, plus the data type; a record's fourth
// dimension must separately be 1.
struct TensorShape {
    std::array<std::int64_t, 3> ne;
    ggml_type type;
};

// Every tensor whisper.cpp creates for these hyper-parameters, by the name it looks the file's records up by.
std::map<std::string, TensorShape> expectedTensors(std::int32_t state, std::int32_t mels, std::int32_t vocabulary,
                                                   std::int32_t audioLayers, std::int32_t textLayers,
                                                   ggml_type weights) {
    // Convolution kernels stay F16 in every quantised file; only an all-F32 file has F32 kernels.
    const ggml_type conv = weights == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const std::int64_t s = state;
    std::map<std::string, TensorShape> tensors;
    // Assignment would overwrite a repeated name, but every name built here is distinct, so the
    // map's size is the tensor count.
    auto add = [&](const std::string& name, std::array<std::int64_t, 3> ne, ggml_type type) {
        tensors[name] = {ne, type};
    };
    auto vector = [&](const std::string& name, std::int64_t n) { add(name, {n, 1, 1}, GGML_TYPE_F32); };
    auto attention = [&](const std::string& prefix) {
        vector(prefix + "_ln.weight", s);
        vector(prefix + "_ln.bias", s);
        for (const char* part : {"query", "key", "value", "out"}) add(prefix + "." + part + ".weight", {s, s, 1}, weights);
        // The key projection has a weight but no bias, so an attention group is 9 tensors: two
        // norm vectors, four matrices and three biases.
        for (const char* part : {"query", "value", "out"}) vector(prefix + "." + part + ".bias", s);
    };
    auto block = [&](const std::string& prefix) {
        vector(prefix + "mlp_ln.weight", s);
        vector(prefix + "mlp_ln.bias", s);
        // The MLP widens to 4 × state and back: with state 384 that is a {384, 1536} and a {1536,
        // 384} matrix.
        add(prefix + "mlp.0.weight", {s, 4 * s, 1}, weights);
        vector(prefix + "mlp.0.bias", 4 * s);
        add(prefix + "mlp.2.weight", {4 * s, s, 1}, weights);
        vector(prefix + "mlp.2.bias", s);
        attention(prefix + "attn");
    };

    add("encoder.positional_embedding", {s, kAudioContext, 1}, GGML_TYPE_F32);
    add("encoder.conv1.weight", {3, mels, s}, conv);
    add("encoder.conv1.bias", {1, s, 1}, GGML_TYPE_F32);
    add("encoder.conv2.weight", {3, s, s}, conv);
    add("encoder.conv2.bias", {1, s, 1}, GGML_TYPE_F32);
    vector("encoder.ln_post.weight", s);
    vector("encoder.ln_post.bias", s);
    // Each encoder block is 15 tensors (6 MLP ones plus one attention group); the encoder has 7
    // more outside its blocks.
    for (int i = 0; i < audioLayers; ++i) block("encoder.blocks." + std::to_string(i) + ".");

    add("decoder.positional_embedding", {s, kTextContext, 1}, GGML_TYPE_F32);
    add("decoder.token_embedding.weight", {s, vocabulary, 1}, weights);
    vector("decoder.ln.weight", s);
    vector("decoder.ln.bias", s);
    // A decoder layer is a block plus a cross-attention group, 24 tensors. For width 384 with 4
    // layers each way, the total is 7 + 4×15 + 4 + 4×24 = 167.
    for (int i = 0; i < textLayers; ++i) {
        const std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
        block(prefix);
        attention(prefix + "cross_attn");
    }
    return tensors;
}

// Bytes of a tensor's data as whisper.cpp reads them; none when a row is not whole blocks (ggml asserts).
std::optional<std::uint64_t> dataBytes(const TensorShape& shape) {
    // Blocks per row times bytes per block times the other two dimensions. For F16 (block 1, 2
    // bytes), a {384, 1536, 1} tensor is 384 × 2 × 1536 = 1,179,648 bytes.
    const auto block = std::uint64_t(ggml_blck_size(shape.type));
    const auto row = std::uint64_t(shape.ne[0]);
    // A zero block size would divide by zero, and a row that ends in a partial block is refused.
    if (block == 0 || row % block != 0) return std::nullopt;
    return row / block * ggml_type_size(shape.type) * std::uint64_t(shape.ne[1]) * std::uint64_t(shape.ne[2]);
}

// Sequential reads, from an open file or from memory, that never go past the real end.
class ModelFile {
public:
    // size is the byte count the reader may consume. For a file it comes from stat, so a file that
    // shrinks afterwards fails at fread rather than being read past that count.
    ModelFile(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}
    explicit ModelFile(std::string_view bytes) : bytes_(bytes.data()), size_(bytes.size()) {}
    std::uint64_t remaining() const { return size_ - offset_; }
    std::uint64_t offset() const { return offset_; }

    // All or nothing: offset_ advances only when every byte was delivered, so offset() is the
    // position of the next record byte.
    bool read(void* target, std::uint64_t count) {
        if (count > remaining()) return false;
        if (bytes_)
            std::memcpy(target, bytes_ + offset_, count);
        else if (std::fread(target, 1, count, file_) != count)
            return false;
        offset_ += count;
        return true;
    }
    bool readInt(std::int32_t& value) { return read(&value, sizeof value); }
    bool skip(std::uint64_t count) {
        if (count > remaining()) return false;
        // Short skips (token bytes) are read through the stream's buffer: a seek would drop the buffer and
        // cost a system call per token. Long ones (tensor data) are seeks, so the weights are never read.
        if (file_ && count <= sizeof scratch_) return read(scratch_, count);
        // A memory skip only moves offset_; a file seek moves the stream by the same count,
        // keeping it in step with offset_.
        if (file_ && fseeko(file_, off_t(count), SEEK_CUR) != 0) return false;
        offset_ += count;
        return true;
    }

private:
    std::FILE* file_ = nullptr;
    const char* bytes_ = nullptr;
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
    // Sink for short skips; its size sets the boundary between buffered reads and seeks.
    char scratch_[4096];
};

// Fields in the order the file stores them; structureFault fills them in that same order.
struct HyperParameters {
    std::int32_t vocabulary, audioContext, audioState, audioHeads, audioLayers, textContext, textState, textHeads,
        textLayers, mels, fileType;
};

// Returns the first hyper-parameter that fits no known Whisper shape, as "name = value is not a
// Whisper model's".
std::optional<std::string> hyperParameterFault(const HyperParameters& h) {
    auto value = [](const char* name, std::int32_t v) {
        return std::string(name) + " = " + std::to_string(v) + " is not a Whisper model's";
    };
    const Family* family = nullptr;
    for (const auto& candidate : kFamilies)
        if (candidate.state == h.audioState) family = &candidate;
    if (!family) return value("encoder width", h.audioState);
    if (h.audioHeads != family->heads) return value("encoder heads", h.audioHeads);
    if (h.audioLayers != family->layers) return value("encoder layers", h.audioLayers);
    if (h.textState != h.audioState) return value("decoder width", h.textState);
    if (h.textHeads != h.audioHeads) return value("decoder heads", h.textHeads);
    // The decoder may be shorter than the encoder but not longer, and not empty: a 32-layer
    // encoder allows 1 to 32 decoder layers.
    if (h.textLayers < 1 || h.textLayers > h.audioLayers) return value("decoder layers", h.textLayers);
    if (h.audioContext != kAudioContext) return value("audio context", h.audioContext);
    if (h.textContext != kTextContext) return value("text context", h.textContext);
    if (h.mels != 80 && h.mels != 128) return value("mel bands", h.mels);
    if (h.vocabulary < kSmallestVocabulary || h.vocabulary > kLargestVocabulary)
        return value("vocabulary size", h.vocabulary);
    // fileType packs the quantisation version (the quotient) with the ggml ftype (the remainder).
    // A version newer than this ggml's, or an ftype without a weight type, is refused.
    if (h.fileType < 0 || h.fileType / GGML_QNT_VERSION_FACTOR > GGML_QNT_VERSION ||
        !weightType(h.fileType % GGML_QNT_VERSION_FACTOR))
        return value("file type", h.fileType);
    return std::nullopt;
}

// Returns at the first fault. Messages name the section, or the byte offset where a bad tensor
// record starts.
std::optional<std::string> structureFault(ModelFile& file) {
    std::uint32_t magic = 0;
    if (!file.read(&magic, sizeof magic)) return "too short for a model";
    if (magic != GGML_FILE_MAGIC) return "not a ggml model (bad magic)";

    HyperParameters h{};
    for (std::int32_t* field : {&h.vocabulary, &h.audioContext, &h.audioState, &h.audioHeads, &h.audioLayers,
                                &h.textContext, &h.textState, &h.textHeads, &h.textLayers, &h.mels, &h.fileType})
        if (!file.readInt(*field)) return "truncated in the hyper-parameters";
    if (auto fault = hyperParameterFault(h)) return fault;

    std::int32_t filterMels = 0, filterBins = 0;
    if (!file.readInt(filterMels) || !file.readInt(filterBins)) return "truncated in the mel filters";
    // The filter table is mels × bins floats: with 80 bands that is 80 × 201 × 4 = 64,320 bytes
    // skipped.
    if (filterMels != h.mels || filterBins != kFftBins)
        return "mel filters of " + std::to_string(filterMels) + " x " + std::to_string(filterBins) +
               " do not fit the model";
    if (!file.skip(std::uint64_t(filterMels) * std::uint64_t(filterBins) * sizeof(float)))
        return "truncated in the mel filters";

    std::int32_t tokens = 0;
    if (!file.readInt(tokens)) return "truncated before the vocabulary";
    // A file may list fewer tokens than the vocabulary size, down to none, but not more.
    if (tokens < 0 || tokens > h.vocabulary)
        return "vocabulary of " + std::to_string(tokens) + " tokens for a model of " + std::to_string(h.vocabulary);
    for (std::int32_t i = 0; i < tokens; ++i) {
        std::uint32_t length = 0;
        if (!file.read(&length, sizeof length)) return "truncated in the vocabulary";
        // Checked before the skip, so a huge length is reported as such rather than as truncation.
        if (length > kLongestToken) return "token " + std::to_string(i) + " claims " + std::to_string(length) + " bytes";
        if (!file.skip(length)) return "truncated in the vocabulary";
    }

    // hyperParameterFault has already refused any file type whose remainder has no weight type, so
    // this optional holds a value.
    const ggml_type weights = *weightType(h.fileType % GGML_QNT_VERSION_FACTOR);
    auto expected = expectedTensors(h.audioState, h.mels, h.vocabulary, h.audioLayers, h.textLayers, weights);
    const std::size_t expectedCount = expected.size();
    std::size_t seen = 0;
    // Tensor records run to the end of the file; any trailing bytes must parse as a full record.
    while (file.remaining() > 0) {
        const std::string where = "tensor record at byte " + std::to_string(file.offset());
        std::int32_t dims = 0, nameLength = 0, type = 0;
        if (!file.readInt(dims) || !file.readInt(nameLength) || !file.readInt(type)) return where + " is truncated";
        if (dims < 1 || dims > 4) return where + " has " + std::to_string(dims) + " dimensions";
        if (nameLength < 1 || std::uint32_t(nameLength) > kLongestTensorName)
            return where + " has a name of " + std::to_string(nameLength) + " bytes";
        // Dimensions the record omits count as 1, so a 1-D record {384} compares equal to the
        // expected {384, 1, 1}.
        std::array<std::int32_t, 4> ne{1, 1, 1, 1};
        for (int d = 0; d < dims; ++d)
            if (!file.readInt(ne[std::size_t(d)])) return where + " is truncated";
        std::string name(std::size_t(nameLength), '\0');
        if (!file.read(name.data(), name.size())) return where + " is truncated";
        const auto found = expected.find(name);
        // Each match is erased below, so a name that appears twice fails here the second time.
        if (found == expected.end()) return where + " names an unknown or repeated tensor";
        const TensorShape shape = found->second;
        expected.erase(found);
        // Shape and type are checked against the table, so the byte count skipped below depends
        // only on the hyper-parameters and the name.
        if (ne[0] != shape.ne[0] || ne[1] != shape.ne[1] || ne[2] != shape.ne[2] || ne[3] != 1)
            return "tensor " + name + " has the wrong shape";
        if (type != shape.type) return "tensor " + name + " has type " + std::to_string(type) + ", not " +
                                       std::to_string(int(shape.type));
        const auto bytes = dataBytes(shape);
        if (!bytes) return "tensor " + name + " is not whole blocks of its type";
        if (!file.skip(*bytes)) return "tensor " + name + " is truncated";
        ++seen;
    }
    // Unknown and repeated names have already failed, so a count below the table's means tensors
    // are missing.
    if (seen != expectedCount)
        return "holds " + std::to_string(seen) + " of the model's " + std::to_string(expectedCount) + " tensors";
    return std::nullopt;
}

} // namespace

// stat comes first, so the regular-file test and the size bound are settled before the file is
// opened.
std::optional<std::string> whisperModelFault(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::string("cannot read it: ") + std::strerror(errno);
    // A directory or a FIFO would make a reader fail mid-way or block.
    if (!S_ISREG(status.st_mode)) return "not a regular file";
    // fclose runs on every return path.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::string("cannot read it: ") + std::strerror(errno);
    // A 64 KiB buffer lets the many short token reads and skips be served from memory.
    std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 16);
    // The stat size bounds every read; the stream starts at offset 0, matching ModelFile's
    // offset_.
    ModelFile model(file.get(), std::uint64_t(status.st_size));
    return structureFault(model);
}

// ModelFile keeps only the view's pointer and size, so the bytes must stay valid until this
// returns.
std::optional<std::string> whisperModelFaultInBytes(std::string_view bytes) {
    ModelFile model(bytes);
    return structureFault(model);
}

} // namespace quorvel
