#pragma once
// Bundle resources: files in Resources/ beside the executable, or in $QUORVEL_RESOURCES when set.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

std::string resourcesDirectory();
// The path of "<name>.<type>" when that file exists, like a bundle's path-for-resource lookup.
std::optional<std::string> pathForResource(std::string_view name, std::string_view type);

} // namespace quorvel
