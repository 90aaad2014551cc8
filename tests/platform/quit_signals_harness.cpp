// quit_signals_harness [stuck]: the quit signals around a Qt main loop and nothing else. Prints "ready" once
// the signals are caught, "quit" when the main loop is asked to quit (which it then does, or, with "stuck",
// never answers, like a GUI thread that hangs) and "given back" when the signals' thread gives back in
// its stead.
#include "QuorvelApp/platform/QuitSignals.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool stuck = argc > 1 && std::strcmp(argv[1], "stuck") == 0;
    quorvel::catchQuitSignals();
    QCoreApplication application(argc, argv);
    quorvel::onQuitSignal([stuck] {
        std::puts("quit");
        if (!stuck) QCoreApplication::exit(0);
    });
    quorvel::onQuitSignalUnanswered([] { std::puts("given back"); });
    std::puts("ready");
    return application.exec();
}
