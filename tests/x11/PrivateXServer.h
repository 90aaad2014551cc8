#pragma once
// An X server of the test's own (Xvfb on a display number it picks itself), so that a test may shrink the
// spare keycodes, switch the layout or lock Caps Lock without disturbing any other test, and need not put
// anything back. The server dies with the test process.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::testing {

class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(fds[0]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-noreset", "-nolisten",
                   "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes its display number once it accepts connections.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateXServer() { stop(); }
    // Ends the server, as a logout or a crash of the X server would for the clients still connected.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        name_.clear();
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool running() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

    // Runs a command (setxkbmap, xmodmap) against this server; true when it succeeded.
    bool run(const std::string& command) const {
        const std::string line = "DISPLAY=" + name_ + " " + command + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

    // Binds every spare keycode (one without any keysym) but `keep` of them to VoidSymbol, which no text
    // ever asks for, as on a desktop whose layout leaves few keycodes free. Returns the spare ones left.
    int leaveSpareKeycodes(int keep) const {
        Display* display = XOpenDisplay(name_.c_str());
        if (!display) return -1;
        int minKeycode = 0, maxKeycode = 0, perKeycode = 0;
        XDisplayKeycodes(display, &minKeycode, &maxKeycode);
        KeySym* map = XGetKeyboardMapping(display, KeyCode(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
        std::vector<int> spare;
        for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
            const KeySym* syms = map + std::size_t(keycode - minKeycode) * std::size_t(perKeycode);
            bool empty = true;
            for (int i = 0; i < perKeycode; ++i) empty = empty && syms[i] == NoSymbol;
            if (empty) spare.push_back(keycode);
        }
        XFree(map);
        int left = int(spare.size());
        for (std::size_t i = std::size_t(std::max(keep, 0)); i < spare.size(); ++i, --left) {
            KeySym occupied = XK_VoidSymbol;
            XChangeKeyboardMapping(display, spare[i], 1, &occupied, 1);
        }
        XSync(display, False);
        XCloseDisplay(display);
        return left;
    }

    // Maps every keycode that holds a Unicode keysym (0x01000000 + code point) to VoidSymbol instead, as a
    // user's own xmodmap would; returns how many.
    int remapKeycodesHoldingUnicodeKeysyms() const {
        int count = 0;
        withDisplay([&](Display* display) {
            int minKeycode = 0, maxKeycode = 0, perKeycode = 0;
            XDisplayKeycodes(display, &minKeycode, &maxKeycode);
            KeySym* map = XGetKeyboardMapping(display, KeyCode(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
            for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
                const KeySym* syms = map + std::size_t(keycode - minKeycode) * std::size_t(perKeycode);
                bool unicode = false;
                for (int i = 0; i < perKeycode; ++i) unicode = unicode || (syms[i] & 0xFF000000) == 0x01000000;
                if (!unicode) continue;
                KeySym mine = XK_VoidSymbol;
                XChangeKeyboardMapping(display, keycode, 1, &mine, 1);
                ++count;
            }
            XFree(map);
        });
        return count;
    }

    // The keycodes without any keysym.
    int spareKeycodes() const { return leaveSpareKeycodes(1 << 10); }

    // The pointer buttons held now, as XQueryPointer reports them (Button1Mask for the left one).
    unsigned pointerButtons() const {
        unsigned mask = 0;
        withDisplay([&](Display* display) {
            Window root = DefaultRootWindow(display), rootReturn = 0, child = 0;
            int x = 0, y = 0, windowX = 0, windowY = 0;
            XQueryPointer(display, root, &rootReturn, &child, &x, &y, &windowX, &windowY, &mask);
        });
        return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    }

    // Releases a pointer button that XTest holds.
    void releaseButton(unsigned button) const {
        withDisplay([&](Display* display) { XTestFakeButtonEvent(display, button, False, CurrentTime); });
    }

    struct KeyboardState {
        unsigned lockedModifiers = 0;
        int lockedGroup = 0;
        bool operator==(const KeyboardState&) const = default;
    };
    KeyboardState keyboardState() const {
        KeyboardState out;
        withDisplay([&](Display* display) {
            XkbStateRec state{};
            XkbGetState(display, XkbUseCoreKbd, &state);
            out = {state.locked_mods, state.locked_group};
        });
        return out;
    }
    // Locks exactly the modifiers whose keys carry these keysyms (Caps_Lock, Num_Lock), none for none.
    void lockModifiersOf(const std::vector<KeySym>& keysyms) const {
        withDisplay([&](Display* display) {
            unsigned mask = 0;
            for (KeySym keysym : keysyms) mask |= XkbKeysymToModifiers(display, keysym);
            XkbLockModifiers(display, XkbUseCoreKbd, 0xFF, mask);
        });
    }

private:
    template <class F>
    void withDisplay(F use) const {
        if (Display* display = XOpenDisplay(name_.c_str())) {
            use(display);
            XSync(display, False);
            XCloseDisplay(display);
        }
    }

    pid_t pid_ = -1;
    std::string name_;
};

} // namespace quorvel::testing
