#pragma once
// For the quit signals' own thread, when the main thread does not answer: gives back what this run holds on
// the X server (see RunRecord), on a connection of its own. Kept free of Xlib's macros, for Qt's sake.
#include <functional>

namespace quorvel {

// Opens the connection now, on $DISPLAY; the action runs later on one other thread. Does nothing without a
// display.
std::function<void()> giveBackOnOwnConnection();

} // namespace quorvel
