/*
 * Maps each mode to the mode HUD's text and the tray item's letter.
 */
#include "QuorvelApp/gestures/Mode.h"

namespace quorvel {

std::string displayName(Mode mode) {
    switch (mode) {
    case Mode::click: return "Click Mode";
    case Mode::dictate: return "Dictate Mode";
    case Mode::pause: return "Paused";
    }
    // Reached only by a value outside the three enumerators, which yields an empty string.
    return {};
}

std::string menuBarLetter(Mode mode) {
    switch (mode) {
    case Mode::click: return "C";
    case Mode::dictate: return "D";
    case Mode::pause: return "P";
    }
    return {};
}

} // namespace quorvel
