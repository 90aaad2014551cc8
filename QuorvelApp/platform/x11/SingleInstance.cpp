#include "QuorvelApp/platform/x11/SingleInstance.h"

#include "QuorvelApp/platform/x11/XConnection.h"

namespace quorvel {

DisplayClaim claimDisplay(const std::string& displayName) {
    Display* display = openConnection(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) return DisplayClaim::noDisplay;
    const Atom selection = XInternAtom(display, "_QUORVEL_RUNNING", False);
    // Grabbed, so that two starts at the same moment cannot both find the selection free.
    XGrabServer(display);
    Window owner = XGetSelectionOwner(display, selection);
    Window mine = None;
    if (owner == None) {
        XSetWindowAttributes attributes{};
        mine = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0,
                             &attributes);
        XSetSelectionOwner(display, selection, mine, CurrentTime);
        owner = XGetSelectionOwner(display, selection);
    }
    XUngrabServer(display);
    XSync(display, False);
    if (mine != None && owner == mine) return DisplayClaim::claimed;  // the connection stays open: it holds the claim
    closeConnection(display);
    return DisplayClaim::alreadyTaken;
}

} // namespace quorvel
