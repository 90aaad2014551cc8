#include "QuorvelApp/platform/x11/XConnection.h"

#include "QuorvelApp/platform/EndAtOnceOnExit.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace quorvel {
namespace {

std::mutex connectionsMutex;
std::vector<Display*> connections;
XErrorHandler previousHandler = nullptr;

// Errors on other connections go to the handler installed before.
int ignoreOwnErrors(Display* display, XErrorEvent* error) {
    {
        std::lock_guard lock(connectionsMutex);
        if (std::find(connections.begin(), connections.end(), display) != connections.end()) return 0;
    }
    return previousHandler ? previousHandler(display, error) : 0;
}

// The X server has gone (a logout, a crash): exit()'s teardown would run under the threads still at work.
int endOnLostServer(Display*) {
    std::fputs("QuorvelApp: the connection to the X server was lost\n", stderr);
    endProcessNow(1);
}

} // namespace

Display* openConnection(const char* name) {
    Display* display = XOpenDisplay(name);
    if (!display) return nullptr;
    std::lock_guard lock(connectionsMutex);
    if (connections.empty()) {
        XErrorHandler previous = XSetErrorHandler(ignoreOwnErrors);
        if (previous != ignoreOwnErrors) previousHandler = previous;
        XSetIOErrorHandler(endOnLostServer);
    }
    connections.push_back(display);
    return display;
}

void closeConnection(Display* display) {
    {
        std::lock_guard lock(connectionsMutex);
        connections.erase(std::remove(connections.begin(), connections.end(), display), connections.end());
    }
    XCloseDisplay(display);
}

} // namespace quorvel
