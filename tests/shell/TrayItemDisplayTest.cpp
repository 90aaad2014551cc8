// The tray item on a real X server with a tray host (trayer), as a user would see it.
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/QtMainQueue.h"
#include "QuorvelApp/shell/TrayItem.h"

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

QApplication& app() {
    static int argc = 1;
    static char name[] = "shell_display_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

bool waitFor(const std::function<bool()>& condition, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        QTest::qWait(20);
    }
    return true;
}

void saveScreenshot(const char* name) {
    const char* dir = std::getenv("QUORVEL_ARTIFACTS");
    if (!dir) return;
    QDir().mkpath(dir);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString("%1/%2.png").arg(dir, name));
}

} // namespace

TEST(TrayItemOnX, ShowsTheModeLetterAndOpensTheWindowWithFiveRows) {
    app();
    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                            "--SetDockType", "false", "--transparent", "false"});
    ASSERT_TRUE(trayer.waitForStarted());
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    setMainQueueBackend(std::make_shared<QtMainQueue>());

    ObjectWillChange modeWillChange;
    Published<Mode> mode(modeWillChange, Mode::click);
    int quits = 0;
    {
        TrayItem item({[&] { return mode.get(); }, &modeWillChange, [&] { ++quits; }}, InputStats::shared());
        EXPECT_EQ(item.letter(), "C");
        ASSERT_TRUE(waitFor([&] { return item.visible(); }));

        mode.set(Mode::pause);
        ASSERT_TRUE(waitFor([&] { return item.letter() == "P"; }));
        mode.set(Mode::dictate);
        ASSERT_TRUE(waitFor([&] { return item.letter() == "D"; }));

        // Activate the item as a user would: a click on its icon in the tray.
        const QRect icon = item.iconGeometry();
        ASSERT_TRUE(icon.isValid());
        QProcess::execute("xdotool", {"mousemove", QString::number(icon.center().x()),
                                      QString::number(icon.center().y()), "click", "1"});
        ASSERT_TRUE(waitFor([&] { return item.window().isVisible(); }));
        QTest::qWait(300);
        EXPECT_EQ(item.window().width(), 270);
        EXPECT_TRUE(item.window().workSavedLabel()->text().startsWith("Work saved in last "));
        EXPECT_TRUE(item.window().clicksLabel()->text().endsWith(" clicks"));
        EXPECT_TRUE(item.window().keystrokesLabel()->text().endsWith(" keystrokes"));
        saveScreenshot("tray-menu-window");
        QTest::keyClick(&item.window(), Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(quits, 1);
    }
    setMainQueueBackend(nullptr);
    trayer.terminate();
    trayer.waitForFinished(2000);
}
