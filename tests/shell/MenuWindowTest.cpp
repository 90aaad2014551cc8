/*
 * Drives a MenuWindow on a manual main queue, with a recording event system and a wall clock tied
 * to that queue, so ticks and counter updates happen only when the test drains or advances the
 * queue. Each test builds its own window on the shared InputStats. The tests check three things:
 * the elapsed-time label ticks on whole seconds counted from the stats' start time, the counter
 * rows follow the counters, and quitting works through the button or Ctrl+Q.
 */
#include "QuorvelApp/input/Input.h"
#include "QuorvelApp/platform/Clock.h"
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/RecordingEventSystem.h"
#include "QuorvelApp/shell/MenuWindow.h"
#include "support/QtTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace quorvel;

namespace {

class MenuWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        quorvel::testing::testApplication();
        setMainQueueBackend(queue);
        setEventSystem(events);
        // The wall clock follows the manual queue's clock, offset so that startTime lies in the past.
        startTime = InputStats::shared().startTime;
        const double queueStart = queue->now();
        // Wall time is startTime plus the queue time since SetUp plus offset, so at opening the
        // window sees offset seconds elapsed since start.
        setWallClockForTesting([this, queueStart] { return startTime + (queue->now() - queueStart) + offset; });
    }
    // Undoes the global hooks in the reverse order of SetUp, so later tests do not reach this
    // fixture's queue or clock.
    void TearDown() override {
        setWallClockForTesting(nullptr);
        setEventSystem(nullptr);
        setMainQueueBackend(nullptr);
    }
    std::string text(QLabel* label) { return label->text().toStdString(); }

    // A fresh queue and event system for each test, since the fixture is rebuilt for every test.
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<RecordingEventSystem> events = std::make_shared<RecordingEventSystem>();
    double startTime = 0;
    double offset = 0;
};

} // namespace

TEST_F(MenuWindowTest, TickAnchoredAtStartTimeNotAtOpening) {
    // The window opens 125.7 s after start: 125 whole seconds reads 2m 05s, and the next tick is
    // due at 126 s, only 0.3 s later.
    offset = 125.7;
    MenuWindow window(InputStats::shared(), [] {});
    window.show();
    // Runs the first update the showing posted to the queue.
    queue->drain();
    EXPECT_EQ(text(window.workSavedLabel()), "Work saved in last 2m 05s");
    queue->advance(0.29);
    EXPECT_EQ(text(window.workSavedLabel()), "Work saved in last 2m 05s");
    queue->advance(0.02);  // 126 s since start, 0.3 s after opening
    EXPECT_EQ(text(window.workSavedLabel()), "Work saved in last 2m 06s");
    queue->advance(1.0);
    EXPECT_EQ(text(window.workSavedLabel()), "Work saved in last 2m 07s");
    window.hide();
    queue->advance(5.0);  // no ticks while hidden
    EXPECT_EQ(text(window.workSavedLabel()), "Work saved in last 2m 07s");
}

TEST_F(MenuWindowTest, CounterRowsFollowTheCountersWithoutPluralForms) {
    MenuWindow window(InputStats::shared(), [] {});
    // The shared counter may already hold clicks from other tests, so the expectations are
    // relative to it.
    const auto clicks = InputStats::shared().clickCount.get();
    EXPECT_EQ(text(window.clicksLabel()), MenuWindow::clicksText(clicks));
    performClick();
    // Lets any label update posted to the main queue run before the label is read.
    queue->drain();
    EXPECT_EQ(text(window.clicksLabel()), MenuWindow::clicksText(clicks + 1));

    EXPECT_EQ(MenuWindow::clicksText(0), "\u2022 0 clicks");
    // One click still reads "clicks".
    EXPECT_EQ(MenuWindow::clicksText(1), "\u2022 1 clicks");
    EXPECT_EQ(MenuWindow::keystrokesText(0), "\u2022 0 keystrokes");
    EXPECT_EQ(MenuWindow::keystrokesText(1234567), "\u2022 1234567 keystrokes");
}

TEST_F(MenuWindowTest, QuitByButtonAndByCtrlQ) {
    int quits = 0;
    MenuWindow window(InputStats::shared(), [&] { ++quits; });
    window.show();
    window.quitButton()->click();
    EXPECT_EQ(quits, 1);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
    EXPECT_EQ(window.width(), 270);
    // The button names its shortcut as this system has it: "Quit" at the leading edge, "Ctrl+Q" at the trailing.
    QStringList labels;
    for (const QLabel* label : window.quitButton()->findChildren<QLabel*>()) labels << label->text();
    EXPECT_EQ(labels, (QStringList{"Quit", "Ctrl+Q"}));
}
