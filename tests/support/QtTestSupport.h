#pragma once
// Qt helpers for tests: the one application object of a test process, and waiting with the loop running.
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <functional>

namespace quorvel::testing {

// Made on first use and kept for the whole test process (Qt allows one per process).
inline QApplication& testApplication() {
    static int argc = 1;
    static char name[] = "quorvel_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// Runs the event loop until `condition` holds or `ms` milliseconds pass; whether it held.
inline bool waitUntil(const std::function<bool()>& condition, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        QTest::qWait(20);
    }
    return true;
}

} // namespace quorvel::testing
