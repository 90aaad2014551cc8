// crashing_typist press | CODE...: presses the left button, or types the characters (hexadecimal code
// points of the Basic Multilingual Plane), through the XTest backend on $DISPLAY, waits until the server
// has it, then dies by SIGKILL, as a crashed or killed program would: nothing is given back.
#include "QuorvelApp/platform/x11/XTestEventSystem.h"

#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // Restoring only after a long idle: the kill comes first.
    quorvel::XTestEventSystem::Options options;
    options.keymapRestoreAfterIdle = std::chrono::hours(1);
    quorvel::XTestEventSystem events(nullptr, options);
    if (!events.available()) return 1;
    quorvel::Event event;
    if (std::string(argv[1]) == "press") {
        event.type = quorvel::EventType::leftMouseDown;
    } else {
        event.type = quorvel::EventType::keyDown;
        for (int i = 1; i < argc; ++i) event.unicode.push_back(char16_t(std::stoul(argv[i], nullptr, 16)));
    }
    events.post(quorvel::EventTapLocation::hid, event);
    events.flush();
    std::raise(SIGKILL);
    return 3;
}
