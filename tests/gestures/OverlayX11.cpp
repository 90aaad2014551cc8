/*
 * Gives the display tests direct access to the X server through one connection opened on first
 * use: it checks whether a compositing manager is running and fakes pointer motion and left clicks
 * through XTest.
 */
#include "OverlayX11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>

namespace quorvel::testing::x11 {
namespace {

// Opened once and kept for the process; with no display the program aborts.
Display* display() {
    static Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fputs("cannot open the X display\n", stderr);
        std::abort();
    }
    return d;
}

} // namespace

bool compositorRunning() {
    Display* d = display();
    char name[32];
    std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(d));
    return XGetSelectionOwner(d, XInternAtom(d, name, False)) != None;
}

void movePointer(int x, int y) {
    XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
    XSync(display(), False);
}

void clickLeft() {
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(display(), 1, False, CurrentTime);
    XSync(display(), False);
}

} // namespace quorvel::testing::x11
