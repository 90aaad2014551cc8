#pragma once
// Two runs on one display would click twice for every open mouth (which applications read as a
// double-click) and type every utterance twice. So the program's start claims a selection on its display
// before anything else, and a start that finds it owned by a live run goes no further. The server drops a
// run's ownership when its connection goes, so a killed run never blocks the next start.
#include <string>

namespace quorvel {

enum class DisplayClaim {
    claimed,       // this run owns the display's selection until the process ends
    alreadyTaken,  // another run of ours is alive on this display
    noDisplay,     // the display cannot be opened: nothing to claim
};

// Main thread, at the start. Opens `displayName` (an empty one: $DISPLAY) on a connection kept open for
// the life of the process, which holds the claim.
DisplayClaim claimDisplay(const std::string& displayName = {});

} // namespace quorvel
