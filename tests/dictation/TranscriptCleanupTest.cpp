#include "QuorvelApp/dictation/TranscriptCleanup.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorvel {
namespace {

struct Typing {
    std::string transcript;
    std::string cleaned;  // empty: nothing is typed
};

void PrintTo(const Typing& typing, std::ostream* out) { *out << "'" << typing.transcript << "'"; }

class TranscriptCleanupTable : public ::testing::TestWithParam<Typing> {};

TEST_P(TranscriptCleanupTable, GivesTheTextToType) { EXPECT_EQ(cleanTranscript(GetParam().transcript), GetParam().cleaned); }

INSTANTIATE_TEST_SUITE_P(
    Examples, TranscriptCleanupTable,
    ::testing::Values(
        Typing{" Hello world.", "Hello world."}, Typing{" [BLANK_AUDIO]", ""}, Typing{" (upbeat music)", ""},
        Typing{"*laughs* Okay.", "Okay."}, Typing{" So...", "So"}, Typing{"Wait …", "Wait"}, Typing{"Fine.", "Fine."},
        Typing{"Hi (inaudible) there", "Hi  there"},  // both spaces around the note stay
        Typing{"Well... okay", "Well... okay"},        // an ellipsis inside the text stays
        Typing{" [♪] [♪]", ""},                        // only notes: nothing to type
        Typing{"Hello.. …", "Hello.."},                // only the final U+2026 and the space before it go
        // Notes span line breaks; matches do not overlap and run left to right.
        Typing{"a (one\ntwo) b", "a  b"}, Typing{"*a* b *c*", "b"}, Typing{"[x] [y] z", "z"},
        // An unclosed or empty note is not a note.
        Typing{"(open", "(open"}, Typing{"[] ok", "[] ok"}, Typing{"** ok", "** ok"},
        // Trimming uses the whole white-space-and-newline set: tab, LF, VT, FF, CR, NEL, NBSP, ideographic
        // space, line and paragraph separators.
        Typing{"\t\n\v\f\r\u0085\u00a0\u3000\u2028\u2029word\u2029 \t", "word"},
        // Only a run of two or more full stops, or one U+2026, at the very end goes.
        Typing{"one...\ntwo", "one...\ntwo"}, Typing{"done . . .", "done . . ."}, Typing{"end....  ", "end"},
        Typing{"…", ""}, Typing{"", ""}),
    [](const ::testing::TestParamInfo<Typing>& row) { return "Row" + std::to_string(row.index); });

TEST(SegmentTexts, JoinWithoutSeparatorSkippingNulls) {
    EXPECT_EQ(joinSegmentTexts({" Hello", nullptr, " world", "."}), " Hello world.");
    EXPECT_EQ(joinSegmentTexts({}), "");
}

TEST(SegmentTexts, MalformedUtf8BecomesReplacementCharacters) {
    // A lone continuation byte and a truncated 3-byte sequence.
    EXPECT_EQ(joinSegmentTexts({"a\x80" "b"}), "a\uFFFD" "b");
    EXPECT_EQ(joinSegmentTexts({"x\xE2\x82"}), "x\uFFFD");
    // Each segment is decoded on its own: a character split across two segments is two replacements.
    EXPECT_EQ(joinSegmentTexts({"\xE2\x82", "\xAC"}), "\uFFFD\uFFFD");
    EXPECT_EQ(joinSegmentTexts({"caf\xC3\xA9"}), "café");
}

} // namespace
} // namespace quorvel
