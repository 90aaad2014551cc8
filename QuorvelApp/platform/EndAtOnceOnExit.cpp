#include "QuorvelApp/platform/EndAtOnceOnExit.h"

#include <cstdio>
#include <cstdlib>

namespace quorvel {
namespace {

// glibc's on_exit: unlike atexit, the handler learns the status.
void endNow(int status, void*) { endProcessNow(status); }

// exit() destroys the calling thread's thread-local objects before it runs any exit handler. This one then
// registers the handler that ends the process: registered last, it runs first, before the destructors of
// every static object, also of those first used after start-up (a library's, on the video queue).
struct EndAtOnceWhenThisThreadExits {
    ~EndAtOnceWhenThisThreadExits() { ::on_exit(&endNow, nullptr); }
};

} // namespace

void endProcessNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void endAtOnceOnExit() {
    ::on_exit(&endNow, nullptr);
    static thread_local EndAtOnceWhenThisThreadExits armed;
    (void)armed;
}

} // namespace quorvel
