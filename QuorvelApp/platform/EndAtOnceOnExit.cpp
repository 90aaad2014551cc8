#include "QuorvelApp/platform/EndAtOnceOnExit.h"

#include <cstdio>
#include <cstdlib>

namespace quorvel {
namespace {

void endNow(int status, void*) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

} // namespace

// glibc's on_exit: unlike atexit, the handler learns the status.
void endAtOnceOnExit() { ::on_exit(&endNow, nullptr); }

} // namespace quorvel
