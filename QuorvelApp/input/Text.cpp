#include "QuorvelApp/input/Text.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace quorvel {

std::u16string toUtf16(std::string_view utf8) {
    const icu::UnicodeString converted =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    return std::u16string(converted.getBuffer(), converted.getBuffer() + converted.length());
}

std::int64_t graphemeCount(const std::u16string& text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return static_cast<std::int64_t>(text.size());
    const icu::UnicodeString s(false, text.data(), static_cast<int32_t>(text.size()));  // read-only alias
    it->setText(s);
    std::int64_t count = 0;
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::vector<std::u16string> runsOf(const std::u16string& text, std::size_t maxUnits) {
    std::vector<std::u16string> runs;
    for (std::size_t start = 0; start < text.size(); start += maxUnits) runs.push_back(text.substr(start, maxUnits));
    return runs;
}

} // namespace quorvel
