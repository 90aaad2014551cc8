#include "QuorvelApp/platform/x11/RunRecord.h"

#include "QuorvelApp/platform/x11/GiveBack.h"
#include "QuorvelApp/platform/x11/XConnection.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

namespace quorvel {
namespace {

Atom ownerSelection(Display* display) { return XInternAtom(display, "_QUORVEL_TYPING_OWNER", False); }
Atom bindingsProperty(Display* display) { return XInternAtom(display, "_QUORVEL_TYPING_BINDINGS", False); }
Atom buttonProperty(Display* display) { return XInternAtom(display, "_QUORVEL_BUTTON_HELD", False); }

// Reads and deletes a list of 32-bit values from the root window.
std::vector<long> takeProperty(Display* display, Atom property) {
    std::vector<long> values;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, True, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success && data && format == 32) {
        const long* longs = reinterpret_cast<const long*>(data);  // format 32 arrives as longs
        values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
}

void putProperty(Display* display, Atom property, const std::vector<long>& values) {
    if (values.empty()) XDeleteProperty(display, DefaultRootWindow(display), property);
    else XChangeProperty(display, DefaultRootWindow(display), property, XA_CARDINAL, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
}

// Whether the keycode types this keysym and nothing else, as typing binds it.
bool onlyBoundTo(Display* display, KeyCode keycode, KeySym keysym) {
    int perKeycode = 0;
    KeySym* syms = XGetKeyboardMapping(display, keycode, 1, &perKeycode);
    if (!syms) return false;
    bool found = false, other = false;
    for (int i = 0; i < perKeycode; ++i) {
        found = found || syms[i] == keysym;
        other = other || (syms[i] != NoSymbol && syms[i] != keysym);
    }
    XFree(syms);
    return found && !other;
}

bool leftButtonDown(Display* display) {
    Window root = DefaultRootWindow(display), rootReturn = 0, child = 0;
    int x = 0, y = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    XQueryPointer(display, root, &rootReturn, &child, &x, &y, &windowX, &windowY, &mask);
    return (mask & Button1Mask) != 0;
}

} // namespace

RunRecord::RunRecord(Display* display) : display_(display) {}

bool RunRecord::takeOver() {
    const Atom selection = ownerSelection(display_);
    // Grabbed, so that two runs starting together cannot both find the selection free.
    XGrabServer(display_);
    if (XGetSelectionOwner(display_, selection) == None) {
        XSetWindowAttributes attributes{};
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0,
                                &attributes);
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        if (XGetSelectionOwner(display_, selection) != window_) {
            XDestroyWindow(display_, window_);
            window_ = None;
        }
    }
    XUngrabServer(display_);
    if (window_ != None) giveBackRecorded(display_);
    XSync(display_, False);
    return window_ != None;
}

void RunRecord::recordBindings(const std::vector<std::pair<KeyCode, KeySym>>& bound) {
    if (!keeping()) return;
    std::vector<long> values;
    for (auto [keycode, keysym] : bound) values.insert(values.end(), {long(keycode), long(keysym)});
    putProperty(display_, bindingsProperty(display_), values);
}

void RunRecord::recordButtonHeld(bool held) {
    if (!keeping()) return;
    putProperty(display_, buttonProperty(display_), held ? std::vector<long>{1} : std::vector<long>{});
}

void giveBackRecorded(Display* display) {
    const std::vector<long> button = takeProperty(display, buttonProperty(display));
    if (!button.empty() && button[0] == 1 && leftButtonDown(display))
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
    const std::vector<long> bindings = takeProperty(display, bindingsProperty(display));
    for (std::size_t i = 0; i + 1 < bindings.size(); i += 2) {
        const KeyCode keycode = KeyCode(bindings[i]);
        const KeySym keysym = KeySym(bindings[i + 1]);
        if (keysym != NoSymbol && onlyBoundTo(display, keycode, keysym)) {
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display, keycode, 1, &none, 1);
        }
    }
    XSync(display, False);
}

} // namespace quorvel

namespace quorvel {

std::function<void()> giveBackOnOwnConnection() {
    Display* display = openConnection(nullptr);
    if (!display) return [] {};
    return [display] { giveBackRecorded(display); };
}

} // namespace quorvel
