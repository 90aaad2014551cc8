#pragma once
// X connections of this program's own. Xlib's default error handler ends the process, and its lost-server
// handler calls exit(1) on whichever thread noticed; on these connections errors are ignored (a request
// that raced another client's change) and a lost server ends the process at once.
#include <X11/Xlib.h>

namespace quorvel {

// Opens `name`, or $DISPLAY when it is null; null when it cannot.
Display* openConnection(const char* name);
void closeConnection(Display* display);

} // namespace quorvel
