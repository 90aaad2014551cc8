#pragma once
// A library that calls exit() (Qt's X11 backend does when the X server goes away) would run the destructors
// of static objects while the camera, face and dictation threads still use them, and the process would
// crash on its way out. Once this is set, exit() ends the process at once with the status it was given,
// as the Quit command does: output flushed, nothing torn down.
namespace quorvel {

// Main thread, before the main loop. An exit() on the main thread skips every static destructor; one on
// another thread skips those of the static objects made before this call.
void endAtOnceOnExit();

// Ends the process now with `status`: standard output and error flushed, nothing torn down.
[[noreturn]] void endProcessNow(int status);

} // namespace quorvel
