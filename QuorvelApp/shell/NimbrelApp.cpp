#include "QuorvelApp/shell/NimbrelApp.h"

#include "QuorvelApp/platform/QtMainQueue.h"
#include "QuorvelApp/platform/x11/XTestEventSystem.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>

namespace quorvel {

NimbrelApp::NimbrelApp() : detector_(FaceLandmarkDetector::create()), stats_(InputStats::shared()) {
    tray_ = std::make_unique<TrayItem>(
        TrayModel{[this] { return detector_->mode(); }, &detector_->objectWillChange, [this] { quit(); }}, stats_);
}

void NimbrelApp::quit() {
    if (detector_->captureSession) detector_->captureSession->stopRunning();
    QCoreApplication::exit(0);
}

int NimbrelApp::main(int argc, char** argv) {
    // Diagnostics go out a line at a time, also into pipes and log files.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication application(argc, argv);
    application.setApplicationName("QuorvelApp");
    application.setQuitOnLastWindowClosed(false);
    setMainQueueBackend(std::make_shared<QtMainQueue>());
    auto events = std::make_shared<XTestEventSystem>();
    if (!events->available())
        std::fputs("QuorvelApp: cannot post input events on this display (no XTest); clicks, scrolling and typing "
                   "are dropped\n", stderr);
    setEventSystem(events);

    // Made once and kept until the process ends, like the objects of a menu-bar scene.
    auto* app = new NimbrelApp();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        std::fputs("QuorvelApp: no system tray is running; the mode letter and the menu window are not shown\n",
                   stderr);
    (void)app;
    application.exec();
    // Nothing is torn down: camera, microphone, dictation and the overlays end with the process.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

} // namespace quorvel
