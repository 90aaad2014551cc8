// The drag tap: how it is installed, and the callback's rewrite of pointer movement during a mouth hold.
#include "tests/gestures/DetectorTestSupport.h"

namespace quorvel::testing {
namespace {

// Each test calls build() itself, so it can first set the fake tap system's failure flags or swap
// the environment's event taps before the detector is made.
class DragTapTest : public DetectorHarness {};

// Makes a mouse-moved event with button 7 and key code 11, both non-zero on purpose, so a test can
// tell whether the callback reset the button or touched any other field.
Event moved(Point at) {
    Event e;
    e.type = EventType::mouseMoved;
    e.location = at;
    e.button = 7;
    e.keyCode = 11;
    return e;
}

TEST_F(DragTapTest, InstallsOneActiveSessionTapOnMouseMovedServedInCommonModes) {
    build();
    ASSERT_EQ(taps->creations.size(), 1u);
    const auto& tap = taps->creations[0];
    EXPECT_EQ(tap.location, EventTapLocation::session);
    EXPECT_EQ(tap.placement, EventTapPlacement::headInsert);
    EXPECT_EQ(tap.options, EventTapOptions::defaultTap);
    EXPECT_EQ(tap.mask, EventMask{0x20});
    EXPECT_EQ(tap.callback, &FaceLandmarkDetector::dragEventTapCallback);
    EXPECT_EQ(tap.userInfo, detector.get());
    // The run loop source is taken from the created tap, and enabling comes last, after the source
    // has been added in common modes.
    EXPECT_EQ(taps->calls, (std::vector<std::string>{"create", "source", "add", "enable"}));
    EXPECT_EQ(taps->sourceOrders, std::vector<int>{0});
    EXPECT_EQ(taps->addedModes, std::vector<RunLoopMode>{RunLoopMode::commonModes});
    EXPECT_TRUE(taps->enabled);
    EXPECT_TRUE(detector->dragEventTap);
    EXPECT_TRUE(detector->dragRunLoopSource);
}

// When creation fails, nothing past the create call runs, both handles stay empty and nothing is
// written to stderr.
TEST_F(DragTapTest, ATapThatCannotBeCreatedLeavesBothHandlesEmptyQuietly) {
    taps->failCreate = true;
    build();
    EXPECT_EQ(taps->calls, std::vector<std::string>{"create"});
    EXPECT_FALSE(detector->dragEventTap);
    EXPECT_FALSE(detector->dragRunLoopSource);
    EXPECT_TRUE(take({"stderr"}).empty());
}

// A tap that was created is still dropped when no run loop source can be made, so the tap handle
// ends up empty as well as the source.
TEST_F(DragTapTest, ATapWithoutARunLoopSourceIsNeitherAddedNorEnabled) {
    taps->failSource = true;
    build();
    EXPECT_EQ(taps->calls, (std::vector<std::string>{"create", "source"}));
    EXPECT_FALSE(taps->enabled);
    EXPECT_FALSE(detector->dragEventTap);
    EXPECT_FALSE(detector->dragRunLoopSource);
}

// The X11 event tap system leaves the detector just as a failed creation does, with both handles
// empty.
TEST_F(DragTapTest, OnX11TheTapTakesTheCannotBeCreatedPath) {
    environment.eventTaps = makeX11EventTapSystem();
    build();
    EXPECT_FALSE(detector->dragEventTap);
    EXPECT_FALSE(detector->dragRunLoopSource);
}

// The callback always hands back the event it was given. With mouthHoldActive false the event is
// untouched; with it true the type becomes leftMouseDragged and the button becomes 0.
TEST_F(DragTapTest, CallbackRewritesMouseMovedIntoALeftDragOnlyWhileTheHoldIsOn) {
    build();
    auto* callback = &FaceLandmarkDetector::dragEventTapCallback;

    Event plain = moved({12.5, 40});
    const Event before = plain;
    EXPECT_EQ(callback(nullptr, EventType::mouseMoved, &plain, detector.get()), &plain);
    EXPECT_EQ(plain.type, EventType::mouseMoved);
    EXPECT_EQ(plain.button, before.button);

    detector->mouthHoldActive = true;
    Event held = moved({12.5, 40});
    EXPECT_EQ(callback(nullptr, EventType::mouseMoved, &held, detector.get()), &held);
    EXPECT_EQ(held.type, EventType::leftMouseDragged);
    EXPECT_EQ(held.button, 0);
    // Nothing else is touched.
    EXPECT_EQ(held.location, (Point{12.5, 40}));
    EXPECT_EQ(held.keyCode, 11);
}

// Only mouseMoved is rewritten. Drags, clicks, scrolls, keys, two raw type values and both
// tap-disabled notices all come back unchanged, with the hold off or on.
TEST_F(DragTapTest, CallbackPassesOtherTypesAndNoticesUnchangedWhateverTheFlag) {
    build();
    auto* callback = &FaceLandmarkDetector::dragEventTapCallback;
    const std::vector<EventType> foreign = {EventType::leftMouseDragged, EventType::leftMouseDown, EventType::leftMouseUp,
                                            EventType::scrollWheel,      EventType::keyDown,       EventType::keyUp,
                                            static_cast<EventType>(7),   static_cast<EventType>(27),
                                            kEventTapDisabledByTimeout, kEventTapDisabledByUserInput};
    for (bool hold : {false, true}) {
        detector->mouthHoldActive = hold;
        for (EventType type : foreign) {
            SCOPED_TRACE(static_cast<int>(type));
            Event e = moved({3, 4});
            e.type = type;
            const Event before = e;
            EXPECT_EQ(callback(nullptr, type, &e, detector.get()), &e);
            EXPECT_EQ(e.type, before.type);
            EXPECT_EQ(e.button, before.button);
        }
    }
}

// With no userInfo the callback has no detector to read the hold from, so even with an active hold
// the event stays a plain move with button 7.
TEST_F(DragTapTest, CallbackWithoutUserInfoReturnsTheEventUnchanged) {
    build();
    detector->mouthHoldActive = true;
    Event e = moved({1, 2});
    EXPECT_EQ(FaceLandmarkDetector::dragEventTapCallback(nullptr, EventType::mouseMoved, &e, nullptr), &e);
    EXPECT_EQ(e.type, EventType::mouseMoved);
    EXPECT_EQ(e.button, 7);
}

// A disabled-by-timeout notice passes through unchanged, and after it a delivered move stays
// mouseMoved although the hold is still on.
TEST_F(DragTapTest, AfterADisabledNoticeMovementIsNoLongerRewritten) {
    build();
    detector->mouthHoldActive = true;
    Event notice = moved({0, 0});
    notice.type = kEventTapDisabledByTimeout;
    EXPECT_EQ(taps->notify(kEventTapDisabledByTimeout, notice), &notice);
    EXPECT_EQ(notice.type, kEventTapDisabledByTimeout);
    Event later = moved({5, 5});
    taps->deliver(later);
    EXPECT_EQ(later.type, EventType::mouseMoved);
}

// Delivery through the installed tap rewrites a move during a hold, while a leftMouseDown
// delivered the same way keeps its type.
TEST_F(DragTapTest, TheInstalledTapRewritesMovementButNeverSeesOtherTypes) {
    build();
    detector->mouthHoldActive = true;
    Event m = moved({9, 9});
    taps->deliver(m);
    EXPECT_EQ(m.type, EventType::leftMouseDragged);
    Event down = moved({9, 9});
    down.type = EventType::leftMouseDown;
    taps->deliver(down);
    EXPECT_EQ(down.type, EventType::leftMouseDown);
}

} // namespace
} // namespace quorvel::testing
