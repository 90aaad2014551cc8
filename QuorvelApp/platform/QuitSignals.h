#pragma once
// SIGINT (Ctrl+C in a terminal), SIGTERM and SIGHUP end the program the way its Quit command does. The
// handler only writes a byte to a pipe; the Qt main loop reads it and runs `quit` on the main thread, where
// everything the quit path touches may be touched.
#include <functional>

namespace quorvel {

// Main thread, once the Qt application exists. `quit` runs on the main loop at each such signal.
void quitOnSignals(std::function<void()> quit);

} // namespace quorvel
