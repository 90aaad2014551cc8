#pragma once
// The keycodes with no keysym in the keymap, which typing binds for the moment to characters the active
// layout lacks. Every binding is kept in the run's record, so that a later run can give back what a killed
// one left bound.
#include "QuorvelApp/platform/x11/RunRecord.h"

#include <X11/Xlib.h>

#include <chrono>
#include <utility>
#include <vector>

namespace quorvel {

class SpareKeycodes {
public:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        KeyCode keycode = 0;
        KeySym bound = NoSymbol;
        Clock::time_point lastPressed{};
    };

    // On `display` (used by the caller's thread only), with one XKB request per change when `useXkb`.
    SpareKeycodes(Display* display, bool useXkb, RunRecord& record);

    // Reads the keymap as it now is. A slot stays while its keycode holds what was bound on it; one whose
    // binding is gone (a new layout replaced the keymap) is spare again and unbound; one that holds
    // something else now belongs to the layout and is dropped; keycodes newly empty join.
    void update();

    // Binds each slot to its keysym (NoSymbol: unbinds), and records what is bound.
    void bind(const std::vector<std::pair<Slot*, KeySym>>& bindings);
    // Unbinds every bound slot.
    void unbindAll();

    std::vector<Slot>& slots() { return slots_; }
    std::vector<KeyCode> keycodes() const;
    Slot* holding(KeySym keysym);
    bool anyBound() const;
    // When every bound slot has gone `reuseAfter` without a press.
    Clock::time_point allIdleAt(Clock::duration reuseAfter) const;

private:
    Display* display_;
    bool useXkb_;
    RunRecord& record_;
    std::vector<Slot> slots_;
};

} // namespace quorvel
