/*
 * Checks, row by row from a three-entry table, the display name and the single menu bar letter of
 * the click, dictate and pause modes.
 */
#include "QuorvelApp/gestures/Mode.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(Mode, DisplayNamesAndMenuBarLetters) {
    const struct {
        Mode mode;
        const char* name;
        const char* letter;
    } table[] = {{Mode::click, "Click Mode", "C"}, {Mode::dictate, "Dictate Mode", "D"}, {Mode::pause, "Paused", "P"}};
    for (auto row : table) {
        EXPECT_EQ(displayName(row.mode), row.name);
        EXPECT_EQ(menuBarLetter(row.mode), row.letter);
    }
}
