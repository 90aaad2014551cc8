#pragma once
// A structural check of a ggml Whisper model file, made before whisper.cpp reads it. whisper.cpp's loader
// trusts every count and size in the file: a damaged header makes it abort (GGML_ASSERT), allocate
// gigabytes or read past its buffers. This walks the same layout (header, hyper-parameters, mel filters,
// vocabulary, tensor records) and checks every number against the Whisper model family and against the
// bytes the file holds, without reading the weights themselves. Damage inside the weights is not
// structural: such a file passes and loads with wrong numbers.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Why the file at `path` must not be given to whisper.cpp, or none when its structure is sound.
std::optional<std::string> whisperModelFault(const std::string& path);
// The same check of a model already in memory.
std::optional<std::string> whisperModelFaultInBytes(std::string_view bytes);

} // namespace quorvel
