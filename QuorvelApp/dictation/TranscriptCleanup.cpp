/*
 * Turns Whisper's per-segment UTF-8 texts into the string that gets typed, working in ICU
 * UnicodeString throughout. Segments are decoded one by one and concatenated, then cleanup removes
 * bracketed notes, trims, removes a trailing ellipsis and trims again. Both patterns are compiled
 * once into function-local statics, and any matcher failure leaves the text as it was.
 */
#include "QuorvelApp/dictation/TranscriptCleanup.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

namespace quorvel {
namespace {

// The Unicode white-space-and-newline set: space separators, tab, LF, VT, FF, CR, NEL, LS and PS.
bool isWhitespaceOrNewline(UChar32 c) {
    return c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           u_charType(c) == U_SPACE_SEPARATOR;
}

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0, end = text.length();
    while (start < end && isWhitespaceOrNewline(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!isWhitespaceOrNewline(text.char32At(previous))) break;
        end = previous;
    }
    return icu::UnicodeString(text, start, end - start);
}

// Compiled once; a matcher per call keeps this safe on any thread.
const icu::RegexPattern& compiled(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    auto* result = icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, parseError, status);
    // The throw happens while a static in cleanTranscript is being initialised, so that static
    // stays uninitialised and the next call compiles again.
    if (U_FAILURE(status)) throw std::logic_error("bad clean-up pattern");
    return *result;
}

icu::UnicodeString removeAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    // On any matcher failure the input is returned unchanged rather than partly edited.
    if (U_FAILURE(status)) return text;
    icu::UnicodeString result = matcher->replaceAll(icu::UnicodeString(), status);
    return U_FAILURE(status) ? text : result;
}

} // namespace

std::string joinSegmentTexts(const std::vector<const char*>& segments) {
    icu::UnicodeString joined;
    for (const char* text : segments)
        if (text) joined += icu::UnicodeString::fromUTF8(text);  // ill-formed sequences become U+FFFD
    std::string utf8;
    joined.toUTF8String(utf8);
    return utf8;
}

std::string cleanTranscript(const std::string& transcript) {
    // Each note runs to the first closing mark, with no nesting: "Hello *music* there (laughs)"
    // becomes "Hello  there", and the inner double space stays.
    static const icu::RegexPattern& notes = compiled(uR"(\*[^*]+\*|\[[^\]]+\]|\([^)]+\))");
    // Two or more dots or a single "…" at the end are removed with the white space around them:
    // "So then..." becomes "So then", while "Done." keeps its period.
    static const icu::RegexPattern& trailingEllipsis = compiled(uR"(\s*(\.{2,}|…)\s*$)");
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(transcript);
    text = removeAll(notes, text);
    text = trimmed(text);
    text = removeAll(trailingEllipsis, text);
    text = trimmed(text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

} // namespace quorvel
