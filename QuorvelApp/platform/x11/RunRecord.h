#pragma once
// What a run of ours holds on the X server that only it can give back: spare keycodes bound to characters,
// and the left button pressed. A process killed meanwhile (a crash, SIGKILL) gives back nothing, so the run
// that owns the selection _QUORVEL_TYPING_OWNER lists what it holds in root-window properties; the server
// drops that ownership when the run's connection goes. A later run that finds the selection without an
// owner gives back what the list still finds in place, and becomes the owner. A run still going keeps its own.
#include <X11/Xlib.h>

#include <utility>
#include <vector>

namespace quorvel {

class RunRecord {
public:
    // On `display`, used by the caller's thread only.
    explicit RunRecord(Display* display);

    // Becomes the keeper of the record when no live run keeps it, after giving back what the record of a
    // gone run lists. False when another run keeps it; nothing is then recorded.
    bool takeOver();
    bool keeping() const { return window_ != None; }

    // Replace what is recorded. Written before the press and after the release, so that the record never
    // misses a button held.
    void recordBindings(const std::vector<std::pair<KeyCode, KeySym>>& bound);
    void recordButtonHeld(bool held);

private:
    Display* display_;
    Window window_ = None;
};

// Gives back what the record on `display`'s server lists: the left button, when a run of ours pressed it and
// it is still down, and each listed keycode that still holds exactly its keysym (a key the user has mapped
// since is left alone). The record is empty afterwards. A new run does this for a gone one; the quit
// signals' own thread does it for its run when the main thread cannot.
void giveBackRecorded(Display* display);

} // namespace quorvel
