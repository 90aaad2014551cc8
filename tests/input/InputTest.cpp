/*
 * Tests the text-typing and mouse entry points against a recording event system and a manually
 * drained main queue, both installed as process-wide backends in SetUp and removed in TearDown.
 * Each entry point only queues its work: nothing is posted or counted until the test calls drain.
 * The click and keystroke counters live in the shared InputStats singleton and are never reset, so
 * tests compare them with a baseline read before acting. The recorded events are checked for
 * order, tap location, key codes, run lengths and pointer location.
 */
#include "QuorvelApp/input/Input.h"
#include "QuorvelApp/input/InputStats.h"
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/RecordingEventSystem.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace quorvel;

namespace {

class InputTest : public ::testing::Test {
protected:
    // The pointer starts at (100, 200), the location the click test expects on both events. The
    // counter baselines are read after the backends are installed.
    void SetUp() override {
        setMainQueueBackend(queue);
        setEventSystem(events);
        events->setPointer({100, 200});
        clicksBefore = InputStats::shared().clickCount;
        keysBefore = InputStats::shared().keystrokeCount;
    }
    // Both global backends are reset so no later test inherits this fixture's queue or recorder.
    void TearDown() override {
        setEventSystem(nullptr);
        setMainQueueBackend(nullptr);
    }
    // Differences from the SetUp baseline, since the shared counters keep growing across tests.
    std::int64_t clicksAdded() const { return InputStats::shared().clickCount - clicksBefore; }
    std::int64_t keysAdded() const { return InputStats::shared().keystrokeCount - keysBefore; }
    // Unicode payloads of key-down events only, in posting order; key-ups carry no string.
    std::vector<std::u16string> keyDownStrings() const {
        std::vector<std::u16string> out;
        for (auto& e : events->events())
            if (e.type == EventType::keyDown) out.push_back(e.unicode);
        return out;
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<RecordingEventSystem> events = std::make_shared<RecordingEventSystem>();
    std::int64_t clicksBefore = 0, keysBefore = 0;
};

// n UTF-16 code units, each one character, so unit and character counts agree.
std::u16string units(std::size_t n) { return std::u16string(n, u'a'); }

} // namespace

// Runs are cut by UTF-16 units, so 45 units become runs of 20, 20 and 5. The keystroke count
// follows characters, not units. e with a combining accent is 2 units but 1 character. The ZWJ
// family is 3 surrogate pairs plus 2 joiners: 8 units, 1 character.
TEST_F(InputTest, TypeTextCutsRunsOfTwentyUnitsAndCountsCharacters) {
    struct Case {
        std::u16string text;
        std::vector<std::size_t> runLengths;
        std::int64_t characters;
    } cases[] = {
        {u"", {}, 0},
        {units(20), {20}, 20},
        {units(21), {20, 1}, 21},
        {units(45), {20, 20, 5}, 45},
        {u"hello world ", {12}, 12},
        {u"e\u0301", {2}, 1},                                      // combining accent: one character
        {u"\U0001F468\u200D\U0001F469\u200D\U0001F467", {8}, 1},  // family emoji joined by ZWJ
    };
    for (const auto& c : cases) {
        events->clear();
        // Baseline taken per case, since the fixture's baseline only covers the first case.
        const auto before = InputStats::shared().keystrokeCount.get();
        typeText(c.text);
        queue->drain();
        auto downs = keyDownStrings();
        ASSERT_EQ(downs.size(), c.runLengths.size());
        for (std::size_t i = 0; i < downs.size(); ++i) EXPECT_EQ(downs[i].size(), c.runLengths[i]);
        // Each key-down is followed by a key-up without a string, with virtual key 0.
        auto all = events->posted();
        ASSERT_EQ(all.size(), 2 * c.runLengths.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].tap, EventTapLocation::hid);
            EXPECT_EQ(all[i].event.keyCode, 0);
            EXPECT_EQ(all[i].event.type, i % 2 == 0 ? EventType::keyDown : EventType::keyUp);
            if (i % 2 == 1) {
                EXPECT_TRUE(all[i].event.unicode.empty());
            }
        }
        EXPECT_EQ(InputStats::shared().keystrokeCount - before, c.characters);
    }
}

// The 20-unit cut falls between the two halves of the thumbs-up pair, so each half travels in its
// own key-down. The count still sees 20 characters.
TEST_F(InputTest, SurrogatePairStraddlingTheBoundaryTravelsSplit) {
    const std::u16string text = units(19) + u"\U0001F44D";  // 19 units, then a pair: 21 units, 20 characters
    typeText(text);
    queue->drain();
    auto downs = keyDownStrings();
    ASSERT_EQ(downs.size(), 2u);
    EXPECT_EQ(downs[0], units(19) + u"\xD83D");
    EXPECT_EQ(downs[1], u"\xDC4D");
    EXPECT_EQ(keysAdded(), 20);
}

// The bytes hold ü and ß as two-byte UTF-8 sequences and a lone 0xFF, which becomes U+FFFD. The 7
// counted characters are G, r, ü, ß, e, space and the replacement.
TEST_F(InputTest, Utf8TextIsConvertedAndMalformedBytesBecomeReplacementCharacters) {
    typeText(std::string("Gr\xC3\xBC\xC3\x9F" "e \xFF"));
    queue->drain();
    auto downs = keyDownStrings();
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0], u"Grüße \uFFFD");
    EXPECT_EQ(keysAdded(), 7);
}

// Even on the main thread nothing is posted or counted before the drain. Afterwards, abc is one
// key-down/key-up pair and the click is a press and release: four events.
TEST_F(InputTest, EntriesQueueTheirStepEvenOnTheMainThread) {
    typeText(u"abc");
    performClick();
    EXPECT_TRUE(events->posted().empty());
    EXPECT_EQ(keysAdded(), 0);
    EXPECT_EQ(clicksAdded(), 0);
    queue->drain();
    EXPECT_EQ(events->posted().size(), 4u);
}

// Work queued from another thread keeps its submission order when drained: press, the key pair,
// then release.
TEST_F(InputTest, MainThreadActsInSubmissionOrderAcrossThreads) {
    std::thread([] {
        performMouseDown();
        typeText(u"x");
        performMouseUp();
    }).join();
    queue->drain();
    std::vector<EventType> types;
    for (auto& e : events->events()) types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<EventType>{EventType::leftMouseDown, EventType::keyDown, EventType::keyUp,
                                             EventType::leftMouseUp}));
}

// The pointer is read once. afterPointerRead moves it after that read, yet both events still carry
// (100, 200).
TEST_F(InputTest, ClickPostsPressThenReleaseAtOneLocationEvenIfThePointerMoves) {
    events->afterPointerRead = [&] { events->setPointer({500, 600}); };
    performClick();
    queue->drain();
    auto posted = events->posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].event.type, EventType::leftMouseDown);
    EXPECT_EQ(posted[1].event.type, EventType::leftMouseUp);
    for (auto& p : posted) {
        EXPECT_EQ(p.tap, EventTapLocation::hid);
        EXPECT_EQ(p.event.location, (Point{100, 200}));
        EXPECT_EQ(p.event.button, 0);
    }
    EXPECT_EQ(clicksAdded(), 1);
}

// A press counts as a click and a release does not, so a click followed by a press and a release
// adds 2.
TEST_F(InputTest, MouseOperationsCountClicksAndPressesOnly) {
    struct Case {
        std::function<void()> operation;
        std::vector<EventType> posted;
        std::int64_t clicks;
    } cases[] = {
        {performMouseUp, {EventType::leftMouseUp}, 0},  // a release with no press is still posted
        {performMouseDown, {EventType::leftMouseDown}, 1},
        {[] { performClick(); performMouseDown(); performMouseUp(); },  // one mouth hold
         {EventType::leftMouseDown, EventType::leftMouseUp, EventType::leftMouseDown, EventType::leftMouseUp}, 2},
    };
    for (auto& c : cases) {
        events->clear();
        const auto before = InputStats::shared().clickCount.get();
        c.operation();
        queue->drain();
        std::vector<EventType> types;
        for (auto& e : events->events()) types.push_back(e.type);
        EXPECT_EQ(types, c.posted);
        EXPECT_EQ(InputStats::shared().clickCount - before, c.clicks);
    }
}

// The flags and callbacks are set one at a time, and each earlier one is cleared or reset before
// the next scenario.
TEST_F(InputTest, CreationFailuresSkipOnlyWhatCouldNotBeMade) {
    // No empty event: nothing posted, nothing counted.
    events->failEmptyEvent = true;
    performClick();
    performMouseDown();
    queue->drain();
    EXPECT_TRUE(events->posted().empty());
    EXPECT_EQ(clicksAdded(), 0);
    events->failEmptyEvent = false;

    // The press cannot be made: the release still goes and the click still counts.
    events->failMouseEvent = [](EventType t) { return t == EventType::leftMouseDown; };
    performClick();
    queue->drain();
    ASSERT_EQ(events->posted().size(), 1u);
    EXPECT_EQ(events->posted()[0].event.type, EventType::leftMouseUp);
    EXPECT_EQ(clicksAdded(), 1);

    // A key-down that cannot be made loses its run; the rest goes on and the count covers the whole text.
    events->clear();
    int downs = 0;
    events->failKeyboardEvent = [&](bool down) { return down && downs++ == 0; };
    typeText(units(25));
    queue->drain();
    auto strings = keyDownStrings();
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0].size(), 5u);
    EXPECT_EQ(events->posted().size(), 3u);
    EXPECT_EQ(keysAdded(), 25);
}

// The subscriber reads clickCount during notification and sees the pre-click baseline, so
// notification comes before the increment.
TEST_F(InputTest, CountersNotifyObserversBeforeChanging) {
    std::vector<std::int64_t> seen;
    auto token = InputStats::shared().objectWillChange.subscribe(
        [&] { seen.push_back(InputStats::shared().clickCount); });
    performClick();
    queue->drain();
    InputStats::shared().objectWillChange.unsubscribe(token);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], clicksBefore);
}

// Sixteen threads race on the first call to shared() and must all receive the same instance.
// startTime is then checked to be above 1.6e9.
TEST(InputStatsShared, MadeOnceUnderConcurrentFirstUse) {
    std::set<InputStats*> seen;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            auto* p = &InputStats::shared();
            std::lock_guard lock(m);
            seen.insert(p);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_GT(InputStats::shared().startTime, 1.6e9);
}
