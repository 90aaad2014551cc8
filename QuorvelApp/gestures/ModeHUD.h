#pragma once
// Flashes a short text (the new mode, or "Scroll On"/"Scroll Off") in a translucent rounded square in
// the middle of the screen for one second. A new HUD replaces the current one at once.
#include <string>

class QWidget;

namespace quorvel {

// Callable from any thread. Queues the showing on the main queue, even when called on the main thread.
void showModeHUD(const std::string& text);

// The HUD panel now on screen, shown or fading; null when none. Main thread only.
QWidget* currentModeHUDPanel();

namespace modeHUD {
constexpr double holdSeconds = 0.6;
constexpr double fadeSeconds = 0.4;
}

} // namespace quorvel
