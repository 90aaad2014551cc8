/*
 * Checks that the XTest backend, made without a reachable X server, reports itself unavailable,
 * yields no pointer event and accepts posts of every kind without sending anything. A second test
 * drives the public input entries through it on a manually drained main queue: mouse operations
 * count nothing, while typing still counts. NoDisplay keeps DISPLAY unset for each test and
 * restores any earlier value when it goes.
 */
#include "QuorvelApp/input/Input.h"
#include "QuorvelApp/input/InputStats.h"
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/x11/XTestEventSystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace quorvel;

namespace {

// Runs with DISPLAY unset for its lifetime.
class NoDisplay {
public:
    NoDisplay() {
        if (const char* display = std::getenv("DISPLAY")) saved_ = display;
        unsetenv("DISPLAY");
    }
    ~NoDisplay() {
        if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
    }

private:
    std::optional<std::string> saved_;
};

void postOneOfEach(EventSystem& system) {
    for (auto type : {EventType::leftMouseDown, EventType::leftMouseDragged, EventType::leftMouseUp})
        system.post(EventTapLocation::hid, *system.createMouseEvent(type, {10, 10}, MouseButton::left));
    auto key = *system.createKeyboardEvent(0, true);
    // Three characters, so the key post carries text rather than a bare keycode.
    key.unicode = u"abc";
    system.post(EventTapLocation::hid, key);
    if (auto scroll = system.createScrollWheelEvent2(ScrollEventUnit::pixel, 2, 100, 0, 0))
        system.post(EventTapLocation::hid, *scroll);
}

} // namespace

TEST(XTestEventSystemHeadless, IsUnavailableHasNoPointerAndDropsPosts) {
    NoDisplay noDisplay;
    // A null name makes the backend fall back on DISPLAY, which NoDisplay has removed; ":987" is
    // an explicit name.
    for (const char* name : {static_cast<const char*>(nullptr), ":987"}) {
        SCOPED_TRACE(name ? name : "$DISPLAY unset");
        XTestEventSystem system(name);
        EXPECT_FALSE(system.available());
        EXPECT_FALSE(system.createEmptyEvent().has_value());
        postOneOfEach(system);
        system.flush();  // returns: nothing is queued
    }
}

TEST(XTestEventSystemHeadless, InputEntriesPostNothingAndMouseOperationsCountNothing) {
    NoDisplay noDisplay;
    auto queue = std::make_shared<ManualMainQueue>();
    setMainQueueBackend(queue);
    setEventSystem(std::make_shared<XTestEventSystem>());
    const auto clicks = InputStats::shared().clickCount.get();
    const auto keys = InputStats::shared().keystrokeCount.get();

    performClick();
    performMouseDown();
    performMouseUp();
    typeText(std::string("hi "));
    // The entries only queue their work; draining runs it, so the counts below are final.
    queue->drain();

    // No pointer to read: the mouse operations stop before posting or counting. Typing counts regardless.
    EXPECT_EQ(InputStats::shared().clickCount.get(), clicks);
    // "hi " is three characters, hence three keystrokes.
    EXPECT_EQ(InputStats::shared().keystrokeCount.get(), keys + 3);
    // Both backends are process-wide, so they are cleared for the tests that follow.
    setEventSystem(nullptr);
    setMainQueueBackend(nullptr);
}
