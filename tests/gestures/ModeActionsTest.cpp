// Pause and mode toggles, and the scroll event they never share state with.
#include "tests/gestures/DetectorTestSupport.h"

#include <cmath>
#include <limits>

namespace quorvel::testing {
namespace {

class ModeActionsTest : public DetectorHarness {};

// Selects which detector toggle a step calls: togglePause or toggleMode.
enum class Action { pause, mode };

// One row of the transition table, holding the log expected from the final action alone and the
// mode and last active mode that action leaves.
struct ToggleCase {
    const char* name;
    std::vector<Action> before;  // actions run first to reach the starting mode
    Action action;
    Mode expectedMode;
    Mode expectedLastActive;
    std::vector<std::string> expectedLog;
};

// Pausing logs the overlay, a ring hide, the old mode, beep_down and the Paused HUD. Resuming
// returns to lastActiveMode with beep_up. A mode toggle while paused changes nothing and logs
// nothing.
TEST_F(ModeActionsTest, TogglesFollowTheTransitionTable) {
    const std::vector<ToggleCase> cases = {
        {"pause from click", {}, Action::pause, Mode::pause, Mode::click,
         {"make overlay 1.5", "ring hide", "mode will change from Click Mode", "cue beep_down", "HUD Paused"}},
        {"resume to click", {Action::pause}, Action::pause, Mode::click, Mode::click,
         {"ring hide", "mode will change from Paused", "cue beep_up", "HUD Click Mode"}},
        {"pause from dictate", {Action::mode}, Action::pause, Mode::pause, Mode::dictate,
         {"make overlay 1.5", "ring hide", "mode will change from Dictate Mode", "cue beep_down", "HUD Paused"}},
        {"resume to dictate", {Action::mode, Action::pause}, Action::pause, Mode::dictate, Mode::dictate,
         {"ring hide", "mode will change from Paused", "cue beep_up", "HUD Dictate Mode"}},
        {"click to dictate", {}, Action::mode, Mode::dictate, Mode::dictate,
         {"mode will change from Click Mode", "HUD Dictate Mode"}},
        {"dictate to click", {Action::mode}, Action::mode, Mode::click, Mode::click,
         {"mode will change from Dictate Mode", "HUD Click Mode"}},
        {"short wink in pause", {Action::pause}, Action::mode, Mode::pause, Mode::click, {}},
        {"short wink in pause from dictate", {Action::mode, Action::pause}, Action::mode, Mode::pause,
         Mode::dictate, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh detector for each case, so earlier cases leave no mode behind.
        build();
        for (Action a : c.before) a == Action::pause ? detector->togglePause() : detector->toggleMode();
        // Clears the log written while reaching the starting mode, so only the tested action's
        // lines are compared.
        take();
        c.action == Action::pause ? detector->togglePause() : detector->toggleMode();
        EXPECT_EQ(take(), c.expectedLog);
        EXPECT_EQ(detector->mode(), c.expectedMode);
        EXPECT_EQ(detector->lastActiveMode, c.expectedLastActive);
        // lastActiveMode is never pause, and this is what lets a resume know where to return.
        EXPECT_NE(detector->lastActiveMode, Mode::pause);
    }
}

// Without either beep resource no cue line is logged, yet both HUD texts still appear and the
// second toggle still returns to click.
TEST_F(ModeActionsTest, AMissingBeepLeavesThePauseSilentButWorking) {
    missingResources = {"beep_down", "beep_up"};
    build();
    detector->togglePause();
    detector->togglePause();
    EXPECT_EQ(take({"cue", "HUD"}), (std::vector<std::string>{"HUD Paused", "HUD Click Mode"}));
    EXPECT_EQ(detector->mode(), Mode::click);
}

// Amounts are truncated toward zero: -1.5 gives -1 and -0.9 gives 0. 2147483647.9 truncates to the
// int32 maximum and -2147483648.9 truncates to the minimum, so both still post.
TEST_F(ModeActionsTest, PostScrollTruncatesTowardZeroAndPostsInPixels) {
    build();
    const std::vector<std::pair<double, std::int32_t>> cases = {
        {0.4, 0}, {1.0, 1}, {-10.0, -10}, {-1.5, -1}, {0.0, 0}, {-0.9, 0}, {2147483647.9, 2147483647},
        {-2147483648.0, std::numeric_limits<std::int32_t>::min()}, {-2147483648.9, std::numeric_limits<std::int32_t>::min()},
    };
    for (auto [amount, wheel] : cases) {
        SCOPED_TRACE(amount);
        // A new recording event system for each case, so each case finds exactly its own one
        // event.
        auto recorder = std::make_shared<RecordingEventSystem>();
        setEventSystem(recorder);
        FaceLandmarkDetector::postScroll(amount);
        auto events = recorder->events();
        ASSERT_EQ(events.size(), 1u);
        const Event& e = events.back();
        EXPECT_EQ(e.type, EventType::scrollWheel);
        EXPECT_EQ(e.scrollUnit, ScrollEventUnit::pixel);
        EXPECT_EQ(e.wheelCount, 2);
        EXPECT_EQ(e.wheel1, wheel);
        EXPECT_EQ(e.wheel2, 0);
        EXPECT_EQ(e.wheel3, 0);
    }
}

// NaN, both infinities and any amount whose truncation leaves the int32 range are dropped:
// 2147483648.0 is one past the maximum and -2147483649.0 is one below the minimum.
TEST_F(ModeActionsTest, PostScrollRefusesWhatDoesNotFitAnInt32) {
    build();
    const double inf = std::numeric_limits<double>::infinity();
    for (double amount : {std::nan(""), inf, -inf, 2147483648.0, -2147483649.0, 1e300, -1e300}) {
        SCOPED_TRACE(amount);
        FaceLandmarkDetector::postScroll(amount);
    }
    EXPECT_TRUE(posted().empty());
}

// An event system whose scroll wheel factory always fails and returns no event.
class FailingScrollEvents : public LoggingEventSystem {
public:
    using LoggingEventSystem::LoggingEventSystem;
    std::optional<Event> createScrollWheelEvent2(ScrollEventUnit, int, std::int32_t, std::int32_t, std::int32_t) override {
        return std::nullopt;
    }
};

// When no scroll event can be created, postScroll posts nothing at all.
TEST_F(ModeActionsTest, PostScrollPostsNothingWhenTheEventCannotBeMade) {
    auto events = std::make_shared<FailingScrollEvents>(log);
    setEventSystem(events);
    FaceLandmarkDetector::postScroll(5.0);
    EXPECT_TRUE(events->events().empty());
}

} // namespace
} // namespace quorvel::testing
