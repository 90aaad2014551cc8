#include "QuorvelApp/platform/x11/DisplayCheck.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string_view>

namespace quorvel {

std::optional<std::string> displayProblem() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && !std::string_view(platform).starts_with("xcb")) return std::nullopt;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return "no X display is set (DISPLAY is empty); QuorvelApp needs an X11 desktop session";
    Display* display = XOpenDisplay(name);
    if (!display)
        return "cannot open the X display \"" + std::string(name) + "\"; QuorvelApp needs an X11 desktop session";
    XCloseDisplay(display);
    return std::nullopt;
}

} // namespace quorvel
