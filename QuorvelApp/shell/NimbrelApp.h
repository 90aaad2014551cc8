#pragma once
// The application: one gesture detector and the usage counters for the life of the process, shown by a
// tray item with the mode letter and its menu window.
#include "QuorvelApp/gestures/FaceLandmarkDetector.h"
#include "QuorvelApp/input/InputStats.h"
#include "QuorvelApp/shell/TrayItem.h"

#include <memory>

namespace quorvel {

class NimbrelApp {
public:
    // The program entry: runs the application until Quit. Reads no command-line argument of its own.
    static int main(int argc, char** argv);

    // Main thread, once the Qt application exists: builds the detector (both models, the camera) and
    // takes the counters, then installs the tray item.
    NimbrelApp();
    // Stops the capture session, then ends the main loop, whose end sends the input already posted and leaves
    // no button held and the keymap as it was. The Quit command and the quit signals both come here.
    void quit();

    FaceLandmarkDetector& detector() { return *detector_; }
    TrayItem& tray() { return *tray_; }

private:
    std::shared_ptr<FaceLandmarkDetector> detector_;
    InputStats& stats_;
    std::unique_ptr<TrayItem> tray_;
};

} // namespace quorvel
