#include "QuorvelApp/shell/NimbrelApp.h"

#include "QuorvelApp/platform/EndAtOnceOnExit.h"
#include "QuorvelApp/platform/QtMainQueue.h"
#include "QuorvelApp/platform/QuitSignals.h"
#include "QuorvelApp/platform/Screen.h"
#include "QuorvelApp/platform/x11/DisplayCheck.h"
#include "QuorvelApp/platform/x11/GiveBack.h"
#include "QuorvelApp/platform/x11/SingleInstance.h"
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
    QCoreApplication::exit(0);  // the end of the main loop gives back what the program holds
}

int NimbrelApp::main(int argc, char** argv) {
    // Diagnostics go out a line at a time, also into pipes and log files.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (const auto problem = displayProblem()) {
        std::fprintf(stderr, "QuorvelApp: %s\n", problem->c_str());
        return 1;
    }
    // Before anything else: a second run would press every button and type every text twice.
    if (claimDisplay() == DisplayClaim::alreadyTaken) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "QuorvelApp: QuorvelApp already runs on the display \"%s\"; only one runs per display\n",
                     display ? display : "");
        return 1;
    }
    // Before any thread starts: they all leave the quit signals to the thread that waits for them.
    catchQuitSignals();
    QApplication application(argc, argv);
    application.setApplicationName("QuorvelApp");
    application.setQuitOnLastWindowClosed(false);
    setMainQueueBackend(std::make_shared<QtMainQueue>());
    screenInfo();  // made here, on the GUI thread, before the video queue asks it for the pointer
    auto events = std::make_shared<XTestEventSystem>();
    if (!events->available())
        std::fputs("QuorvelApp: cannot post input events on this display (no XTest); clicks, scrolling and typing "
                   "are dropped\n", stderr);
    setEventSystem(events);
    // Should the main loop not answer a quit signal, the signals' thread releases the button and restores the
    // keymap on a connection of its own, opened now, from what the event backend records on the server.
    onQuitSignalUnanswered(giveBackOnOwnConnection());

    // Ctrl+C, a kill or a closed terminal quit as the Quit command does. Installed first, so that a signal
    // during the start-up waits for the loop instead of ending the process outright.
    NimbrelApp* app = nullptr;
    onQuitSignal([&app] {
        if (app) app->quit();
        else QCoreApplication::exit(0);
    });
    // Made once and kept until the process ends, like the objects of a menu-bar scene.
    app = new NimbrelApp();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        std::fputs("QuorvelApp: no system tray is running; the mode letter and the menu window are not shown\n",
                   stderr);
    // Qt ends the process with exit(1) when the X server goes away (a logout, a crashed server).
    endAtOnceOnExit();
    application.exec();
    // However the loop ended (Quit, a signal, a quit event from the session at logout), input already posted
    // still goes out, then no button stays held and the keymap is as it was.
    eventSystem().finish();
    // Nothing is torn down: camera, microphone, dictation and the overlays end with the process.
    endProcessNow(0);
}

} // namespace quorvel
