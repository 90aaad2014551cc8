#pragma once
// Text helpers of synthetic typing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// UTF-8 to UTF-16; malformed sequences become U+FFFD.
std::u16string toUtf16(std::string_view utf8);
// User-perceived characters: extended grapheme clusters.
std::int64_t graphemeCount(const std::u16string& text);
// The text cut every `maxUnits` code units, regardless of surrogate pairs.
std::vector<std::u16string> runsOf(const std::u16string& text, std::size_t maxUnits);

} // namespace quorvel
