#pragma once
// Synthetic input events: create, post, read the pointer. Stands in for Core Graphics events.
// Locations are global display coordinates in points, origin top left, y downward.
#include "QuorvelApp/platform/Geometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

enum class EventType : int {
    null = 0,
    leftMouseDown = 1,
    leftMouseUp = 2,
    mouseMoved = 5,
    leftMouseDragged = 6,
    keyDown = 10,
    keyUp = 11,
    scrollWheel = 22,
};

enum class MouseButton : int { left = 0 };
enum class ScrollEventUnit : int { pixel = 0, line = 1 };
enum class EventTapLocation : int { hid = 0, session = 1 };
// Integer fields an event tap may rewrite.
enum class EventField : int { mouseEventButtonNumber = 3 };

struct Event {
    EventType type = EventType::null;
    Point location;
    int button = 0;  // button number field
    int keyCode = 0;
    bool keyDown = false;
    std::u16string unicode;  // the text a key-down delivers
    ScrollEventUnit scrollUnit = ScrollEventUnit::pixel;
    int wheelCount = 0;
    std::int32_t wheel1 = 0, wheel2 = 0, wheel3 = 0;
};

// One backend per process: X11 through XTest in the program, a recorder in tests.
class EventSystem {
public:
    virtual ~EventSystem() = default;
    // False when there is nowhere to post (no display): posts are then dropped silently.
    virtual bool available() const = 0;
    // An empty event whose location is the pointer's current position, or none.
    virtual std::optional<Event> createEmptyEvent() = 0;
    virtual std::optional<Event> createMouseEvent(EventType type, Point location, MouseButton button);
    virtual std::optional<Event> createKeyboardEvent(int virtualKey, bool keyDown);
    // Wheel events scroll what lies under the pointer where it is when they are posted; no location is read.
    virtual std::optional<Event> createScrollWheelEvent2(ScrollEventUnit unit, int wheelCount, std::int32_t wheel1,
                                                         std::int32_t wheel2, std::int32_t wheel3);
    // Hands the event on and returns at once; never reports a result.
    virtual void post(EventTapLocation tap, const Event& event) = 0;
    // Posts two events that belong together (a click's press and release) so that nothing comes between them.
    virtual void postTogether(EventTapLocation tap, const Event& first, const Event& second) {
        post(tap, first);
        post(tap, second);
    }
    // A new run of scroll events begins (a new scroll gesture): whatever a backend carried over from the
    // last run (a part of a wheel step) is dropped. Ordered with the posts around it.
    virtual void beginScrollSequence() {}
    // For the quit path: sends what was posted, then leaves nothing behind that only this process could
    // undo (a button held, a keymap changed). Later posts are dropped.
    virtual void finish() {}
};

void setEventSystem(std::shared_ptr<EventSystem> system);
// The installed backend; a dropping stand-in when none was installed.
EventSystem& eventSystem();

} // namespace quorvel
