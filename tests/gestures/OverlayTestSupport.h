#pragma once
// Shared set-up for the overlay tests: one QApplication per process, a manual main queue, a fixed
// 1280 x 800 screen and a wall clock the test moves by hand.
#include "QuorvelApp/platform/Clock.h"
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/Screen.h"

#include <QApplication>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quorvel::testing {

inline QtMessageHandler previousMessageHandler = nullptr;

// The offscreen platform warns on every opacity change and raise; those warnings say nothing here.
inline void quietOffscreenWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith("This plugin does not support")) return;
    if (previousMessageHandler) previousMessageHandler(type, context, message);
}

inline QApplication& application() {
    static int argc = 1;
    static char name[] = "overlay_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        previousMessageHandler = qInstallMessageHandler(quietOffscreenWarnings);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Top-level windows with this object name (ring or HUD panels), hidden ones included.
inline std::vector<QWidget*> windowsNamed(const char* objectName) {
    std::vector<QWidget*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == objectName) found.push_back(w);
    return found;
}

class OverlayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        queue = std::make_shared<ManualMainQueue>(1000.0);
        setMainQueueBackend(queue);
        screen = std::make_shared<FixedScreenInfo>();
        screen->frame = Rect{{0, 0}, {1280, 800}};
        screen->visibleFrame = Rect{{0, 40}, {1280, 736}};  // a dock below, a bar above
        screen->mouse = {400, 500};
        setScreenInfo(screen);
        setWallClockForTesting([this] { return wall; });
    }
    void TearDown() override {
        queue->advance(5.0);  // lets any HUD run its course
        setWallClockForTesting({});
        setScreenInfo(nullptr);
        setMainQueueBackend(nullptr);
    }

    std::shared_ptr<ManualMainQueue> queue;
    std::shared_ptr<FixedScreenInfo> screen;
    double wall = 5000.0;
};

} // namespace quorvel::testing
