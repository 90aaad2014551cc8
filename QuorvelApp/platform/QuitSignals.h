#pragma once
// SIGINT (Ctrl+C in a terminal), SIGTERM and SIGHUP end the program the way its Quit command does. The
// signals are blocked in every thread and taken by one thread of their own (sigwait), which hands the quit
// to the Qt main loop, where everything the quit path touches may be touched.
//  - A signal ignored when the program started (nohup, a background job) stays ignored.
//  - If the process has not ended a moment after the first signal (a GUI thread that hangs), the signals'
//    thread gives back itself what only this process can (a held button, a changed keymap), well within 1 s.
//  - A second SIGTERM or SIGINT before the process has ended ends it at once, by that signal.
#include <functional>

namespace quorvel {

// Main thread, at the start of the program, before any other thread exists (threads made later inherit
// the blocked signals; child processes get them back).
void catchQuitSignals();
// Main thread, once the Qt application exists. `quit` runs on the main loop at the first signal, also at one
// that came before this call.
void onQuitSignal(std::function<void()> quit);
// `giveBack` runs on the signals' thread when the process has not ended soon after the first signal.
void onQuitSignalUnanswered(std::function<void()> giveBack);

} // namespace quorvel
