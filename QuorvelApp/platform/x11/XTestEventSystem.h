#pragma once
// Synthetic input on X11 through the XTest extension.
//
// Events leave in order from an injector thread with a display connection of its own, so the pacing that
// typing needs never blocks the caller. Characters go out on the active layout's own keys, the layout looked
// at before every key; only characters it lacks are typed on spare keycodes (keycodes with no keysym) bound
// for the moment to their keysyms (SpareKeycodes), in batches: receiving clients reload their keymap
// asynchronously, so each batch waits a short settle time after the remap before its keys are pressed. A
// keycode is rebound only a while after its last press, and the keycodes return to NoSymbol once typing has
// been idle for a moment. What only this process could give back (bindings, a held button) is recorded on
// the server for a later run (RunRecord).
//
// Without a display (or without XTest) the system is unavailable: posts are dropped and there is no
// pointer to read.
#include "QuorvelApp/platform/Events.h"

#include <chrono>
#include <memory>

namespace quorvel {

class XTestEventSystem : public EventSystem {
public:
    // X11 wheels scroll in steps. Pixel scroll is summed and every this many pixels make one step, the
    // remainder carried to the next event of the same direction within one scroll sequence. Toolkits
    // scroll about three lines, some 40-60 pixels, per step.
    static constexpr int pixelsPerWheelStep = 48;

    struct Options {
        // Keycodes bound anew per batch; fewer when fewer are spare.
        int keycodesPerBatch = 8;
        // Wait between binding a batch's keycodes and pressing them.
        std::chrono::milliseconds keymapSettle{30};
        // A keycode is bound to another character no sooner than this after its last press.
        std::chrono::milliseconds keymapReuseAfter{400};
        // After another client changes the keymap (a new layout), the next key waits until it has stayed
        // the same this long, but no longer than the limit in all.
        std::chrono::milliseconds keymapQuiet{100};
        std::chrono::milliseconds keymapQuietLimit{1000};
        // Typing idle this long returns the keycodes to NoSymbol.
        std::chrono::milliseconds keymapRestoreAfterIdle{150};
    };

    // Connects to `displayName`, or to $DISPLAY when it is null.
    explicit XTestEventSystem(const char* displayName = nullptr);
    XTestEventSystem(const char* displayName, Options options);
    ~XTestEventSystem() override;  // finish(), then closes

    XTestEventSystem(const XTestEventSystem&) = delete;
    XTestEventSystem& operator=(const XTestEventSystem&) = delete;

    bool available() const override;
    // The pointer in root-window coordinates (top left); none without a display. Callable from any thread.
    std::optional<Event> createEmptyEvent() override;
    // Queues the event for the injector thread and returns at once.
    //  - left mouse down/up: presses/releases button 1 where the pointer is when it goes out; the pointer
    //    is not moved (the event's location is that of the moment it was made);
    //  - mouse moved, left mouse dragged: moves the pointer (a held button makes it a drag);
    //  - key down: types its Unicode string; a high surrogate ending one string joins a low surrogate
    //    starting the next. Key codes without a string and key up send nothing;
    //  - scroll wheel: wheel 1 vertical (positive up, buttons 4/5), wheel 2 horizontal (positive left,
    //    buttons 6/7); pixel units per pixelsPerWheelStep, line units one step per line.
    void post(EventTapLocation tap, const Event& event) override;
    // Both go out in one burst under a server grab, with no round trip to the server between them.
    void postTogether(EventTapLocation tap, const Event& first, const Event& second) override;
    // Drops the carried wheel remainders, in order with the posts around it.
    void beginScrollSequence() override;

    // Blocks until every event posted before the call has been sent and the server has processed it.
    void flush();

    // Sends what is queued, then releases the left button if a press left it held and returns the spare
    // keycodes to NoSymbol. Later posts are dropped. The destructor does the same.
    void finish() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quorvel
