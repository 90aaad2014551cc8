#pragma once
// The system's operating mode, with the text the mode HUD shows and the letter of the tray item.
#include <string>

namespace quorvel {

enum class Mode { click, dictate, pause };

std::string displayName(Mode mode);
std::string menuBarLetter(Mode mode);

} // namespace quorvel
