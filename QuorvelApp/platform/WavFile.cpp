/*
 * Sizes a file only after checking that it is a regular file, using the error_code overloads of
 * std::filesystem so that failures come back as messages in *error rather than as exceptions.
 */
#include "QuorvelApp/platform/WavFile.h"

#include <filesystem>

namespace quorvel {

std::optional<std::uint64_t> regularFileSize(const std::string& path, std::string* error) {
    std::error_code code;
    if (!std::filesystem::is_regular_file(path, code)) {
        *error = std::filesystem::exists(path, code) ? path + " is not a regular file" : "cannot open " + path;
        return std::nullopt;
    }
    const std::uint64_t size = std::filesystem::file_size(path, code);
    if (code) {
        *error = "cannot open " + path;
        return std::nullopt;
    }
    return size;
}

} // namespace quorvel
