// The tray item on a real X server with a tray host (trayer), as a user would see it.
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/QtMainQueue.h"
#include "QuorvelApp/shell/TrayItem.h"
#include "support/QtTestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvel;

namespace {

// Saves a grab of the whole primary screen as `<name>.png` in the directory named by
// QUORVEL_ARTIFACTS, creating it if needed; without that variable it does nothing, so ordinary
// runs leave no files.
void saveScreenshot(const char* name) {
    const char* dir = std::getenv("QUORVEL_ARTIFACTS");
    if (!dir) return;
    QDir().mkpath(dir);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString("%1/%2.png").arg(dir, name));
}

} // namespace

TEST(TrayItemOnX, ShowsTheModeLetterAndOpensTheWindowWithFiveRows) {
    quorvel::testing::testApplication();
    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                            "--SetDockType", "false", "--transparent", "false"});
    ASSERT_TRUE(trayer.waitForStarted());
    // The tray item is only built once a tray host answers, which can take up to 30 s after trayer
    // starts.
    ASSERT_TRUE(quorvel::testing::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30000));
    // The Qt-backed main queue is installed before the item exists and cleared only after the
    // inner block ends, so the item is destroyed while the backend is still set.
    setMainQueueBackend(std::make_shared<QtMainQueue>());

    ObjectWillChange modeWillChange;
    Published<Mode> mode(modeWillChange, Mode::click);
    int quits = 0;
    {
        // The item reads the mode through the getter, hears of changes through modeWillChange, and
        // the third callable counts quits for the check after Ctrl+Q.
        TrayItem item({[&] { return mode.get(); }, &modeWillChange, [&] { ++quits; }}, InputStats::shared());
        EXPECT_EQ(item.letter(), "C");
        ASSERT_TRUE(quorvel::testing::waitUntil([&] { return item.visible(); }, 30000));

        // Each new letter is awaited rather than checked at once, since the item may update it
        // later.
        mode.set(Mode::pause);
        ASSERT_TRUE(quorvel::testing::waitUntil([&] { return item.letter() == "P"; }, 30000));
        mode.set(Mode::dictate);
        ASSERT_TRUE(quorvel::testing::waitUntil([&] { return item.letter() == "D"; }, 30000));

        // Activate the item as a user would: a click on its icon in the tray.
        // The tray embeds the icon when it gets to it; on a loaded machine that can take a while.
        ASSERT_TRUE(quorvel::testing::waitUntil([&] { return item.iconGeometry().isValid(); }, 30000));
        const QRect icon = item.iconGeometry();
        // xdotool moves the pointer to the icon's centre in screen coordinates and clicks the left
        // button.
        QProcess::execute("xdotool", {"mousemove", QString::number(icon.center().x()),
                                      QString::number(icon.center().y()), "click", "1"});
        ASSERT_TRUE(quorvel::testing::waitUntil([&] { return item.window().isVisible(); }, 30000));
        QTest::qWait(300);
        EXPECT_EQ(item.window().width(), 270);
        EXPECT_TRUE(item.window().workSavedLabel()->text().startsWith("Work saved in last "));
        EXPECT_TRUE(item.window().clicksLabel()->text().endsWith(" clicks"));
        EXPECT_TRUE(item.window().keystrokesLabel()->text().endsWith(" keystrokes"));
        saveScreenshot("tray-menu-window");
        // Ctrl+Q on the open window must call the quit callback exactly once.
        QTest::keyClick(&item.window(), Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(quits, 1);
    }
    setMainQueueBackend(nullptr);
    // trayer is stopped only after the item is gone, and given up to 2 s to exit.
    trayer.terminate();
    trayer.waitForFinished(2000);
}
