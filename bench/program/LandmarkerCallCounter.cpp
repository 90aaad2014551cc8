// Preloaded into QuorvelApp by the whole-program benchmark: counts the frames that reach the face
// landmarker (one detection call per analysed frame with a face) in a shared 8-byte file named by
// $QUORVEL_LANDMARKER_CALLS, which the benchmark reads at the start and end of its interval. The call
// itself goes on to the real library unchanged.
#include "face_landmarker_c.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using DetectImage = MpStatus (*)(MpFaceLandmarkerPtr, MpImagePtr, const ImageProcessingOptions*,
                                 FaceLandmarkerResult*, char**);

std::atomic<std::uint64_t>* sharedCounter() {
    static std::atomic<std::uint64_t>* counter = [] () -> std::atomic<std::uint64_t>* {
        const char* path = std::getenv("QUORVEL_LANDMARKER_CALLS");
        if (!path || !*path) return nullptr;
        const int fd = open(path, O_RDWR | O_CREAT, 0644);
        if (fd < 0) return nullptr;
        void* memory = MAP_FAILED;
        if (ftruncate(fd, sizeof(std::uint64_t)) == 0)
            memory = mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return memory == MAP_FAILED ? nullptr : static_cast<std::atomic<std::uint64_t>*>(memory);
    }();
    return counter;
}

} // namespace

extern "C" MP_EXPORT MpStatus MpFaceLandmarkerDetectImage(MpFaceLandmarkerPtr landmarker, MpImagePtr image,
                                                          const ImageProcessingOptions* processing,
                                                          FaceLandmarkerResult* result, char** errorMsg) {
    static const auto real = reinterpret_cast<DetectImage>(dlsym(RTLD_NEXT, "MpFaceLandmarkerDetectImage"));
    if (!real) std::abort();
    const MpStatus status = real(landmarker, image, processing, result, errorMsg);
    if (auto* counter = sharedCounter()) counter->fetch_add(1, std::memory_order_relaxed);
    return status;
}
