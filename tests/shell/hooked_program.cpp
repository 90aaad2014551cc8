// The program with two test hooks, each set off by a file appearing in $QUORVEL_TEST_HOOKS:
//   post-quit  posts a quit event to the application, as Qt's session management does at logout, so that
//              the main loop ends without the Quit command;
//   stall      blocks the GUI thread for good (it prints "stalled" first), as a hung main thread would.
#include "QuorvelApp/shell/NimbrelApp.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

void installHooks() {
    const char* directory = std::getenv("QUORVEL_TEST_HOOKS");
    if (!directory) return;
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [hooks = std::filesystem::path(directory)] {
        std::error_code error;
        if (std::filesystem::remove(hooks / "post-quit", error))
            QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
        if (std::filesystem::exists(hooks / "stall")) {
            std::puts("stalled");
            std::fflush(stdout);
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
    });
    timer->start(50);
}
Q_COREAPP_STARTUP_FUNCTION(installHooks)

} // namespace

int main(int argc, char** argv) { return quorvel::NimbrelApp::main(argc, argv); }
