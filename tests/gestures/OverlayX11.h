#pragma once
// Direct X11 calls for the display tests, kept apart so that Xlib's macros never meet Qt's headers.
namespace quorvel::testing::x11 {

// Whether a compositing manager owns the screen's _NET_WM_CM_S0 selection.
bool compositorRunning();
// Moves the pointer, and presses and releases the left button at the pointer, through XTest.
void movePointer(int x, int y);
void clickLeft();

} // namespace quorvel::testing::x11
