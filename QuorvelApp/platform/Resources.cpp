#include "QuorvelApp/platform/Resources.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quorvel {

std::string resourcesDirectory() {
    if (const char* dir = std::getenv("QUORVEL_RESOURCES"); dir && *dir) return dir;
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "Resources";
    return (exe.parent_path() / "Resources").string();
}

std::optional<std::string> pathForResource(std::string_view name, std::string_view type) {
    std::string file(name);
    if (!type.empty()) file += "." + std::string(type);
    // Names come from the program itself; still, never let one climb out of the folder.
    if (file.find('/') != std::string::npos) return std::nullopt;
    auto path = std::filesystem::path(resourcesDirectory()) / file;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;  // follows symlinks
    return path.string();
}

} // namespace quorvel
