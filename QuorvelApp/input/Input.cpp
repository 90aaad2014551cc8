#include "QuorvelApp/input/Input.h"

#include "QuorvelApp/input/InputStats.h"
#include "QuorvelApp/input/Text.h"
#include "QuorvelApp/platform/Events.h"
#include "QuorvelApp/platform/MainQueue.h"

#include <optional>

namespace quorvel {
namespace {

constexpr std::size_t unitsPerKeyEvent = 20;
constexpr int virtualKeyZero = 0;

// Read once per operation, from a fresh empty event.
std::optional<Point> pointerLocation() {
    auto empty = eventSystem().createEmptyEvent();
    if (!empty) return std::nullopt;
    return empty->location;
}

void postMouse(EventType type, Point location) {
    if (auto event = eventSystem().createMouseEvent(type, location, MouseButton::left))
        eventSystem().post(EventTapLocation::hid, *event);
}

void typeOnMain(const std::u16string& text) {
    auto& events = eventSystem();
    for (const auto& run : runsOf(text, unitsPerKeyEvent)) {
        if (auto down = events.createKeyboardEvent(virtualKeyZero, true)) {
            down->unicode = run;
            events.post(EventTapLocation::hid, *down);
        }
        if (auto up = events.createKeyboardEvent(virtualKeyZero, false)) events.post(EventTapLocation::hid, *up);
    }
    auto& count = InputStats::shared().keystrokeCount;
    count.set(count.get() + graphemeCount(text));
}

void addClick() {
    auto& count = InputStats::shared().clickCount;
    count.set(count.get() + 1);
}

} // namespace

void typeText(const std::u16string& text) {
    mainQueue::async([text] { typeOnMain(text); });
}

void typeText(const std::string& text) { typeText(toUtf16(text)); }

void performClick() {
    mainQueue::async([] {
        auto location = pointerLocation();
        if (!location) return;
        auto& events = eventSystem();
        auto down = events.createMouseEvent(EventType::leftMouseDown, *location, MouseButton::left);
        auto up = events.createMouseEvent(EventType::leftMouseUp, *location, MouseButton::left);
        // Back to back: a pointer moving in between would turn the click into a tiny drag.
        if (down && up) events.postTogether(EventTapLocation::hid, *down, *up);
        else if (down) events.post(EventTapLocation::hid, *down);
        else if (up) events.post(EventTapLocation::hid, *up);
        addClick();
    });
}

void performMouseDown() {
    mainQueue::async([] {
        auto location = pointerLocation();
        if (!location) return;
        postMouse(EventType::leftMouseDown, *location);
        addClick();
    });
}

void performMouseUp() {
    mainQueue::async([] {
        if (auto location = pointerLocation()) postMouse(EventType::leftMouseUp, *location);
    });
}

} // namespace quorvel
