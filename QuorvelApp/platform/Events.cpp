/*
 * Keeps the one installed event backend, by default one that reports itself unavailable and
 * discards every post, and supplies default builders that only fill in the fields of an Event.
 */
#include "QuorvelApp/platform/Events.h"

#include <atomic>

namespace quorvel {
namespace {

class DroppingEventSystem : public EventSystem {
public:
    bool available() const override { return false; }
    std::optional<Event> createEmptyEvent() override { return Event{}; }
    void post(EventTapLocation, const Event&) override {}
};

// Built on first use, so eventSystem() finds a backend even before setEventSystem runs.
std::shared_ptr<EventSystem>& installed() {
    static std::shared_ptr<EventSystem> system = std::make_shared<DroppingEventSystem>();
    return system;
}

} // namespace

// Builds the event without asking any backend, so it never returns none; a backend that can fail
// overrides it.
std::optional<Event> EventSystem::createMouseEvent(EventType type, Point location, MouseButton button) {
    Event event;
    event.type = type;
    event.location = location;
    event.button = static_cast<int>(button);
    return event;
}

std::optional<Event> EventSystem::createKeyboardEvent(int virtualKey, bool keyDown) {
    Event event;
    event.type = keyDown ? EventType::keyDown : EventType::keyUp;
    event.keyCode = virtualKey;
    event.keyDown = keyDown;
    return event;
}

std::optional<Event> EventSystem::createScrollWheelEvent2(ScrollEventUnit unit, int wheelCount, std::int32_t wheel1,
                                                          std::int32_t wheel2, std::int32_t wheel3) {
    Event event;
    event.type = EventType::scrollWheel;
    event.scrollUnit = unit;
    event.wheelCount = wheelCount;
    event.wheel1 = wheel1;
    event.wheel2 = wheel2;
    event.wheel3 = wheel3;
    return event;
}

void setEventSystem(std::shared_ptr<EventSystem> system) {
    // Passing null reinstalls the dropping backend, so eventSystem() can always dereference.
    installed() = system ? std::move(system) : std::make_shared<DroppingEventSystem>();
}

EventSystem& eventSystem() { return *installed(); }

} // namespace quorvel
