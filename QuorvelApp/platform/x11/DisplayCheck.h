#pragma once
// Qt aborts the process when its X11 backend cannot reach the display, with advice to reinstall. The
// program asks first, so that a missing display is an error message and a failure status, not a crash.
#include <optional>
#include <string>

namespace quorvel {

// Why the X display named by DISPLAY cannot be used, or nothing when it can. Only asked when Qt is to run
// on X11: a QT_QPA_PLATFORM naming another platform is left to Qt.
std::optional<std::string> displayProblem();

} // namespace quorvel
