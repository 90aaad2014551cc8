// The C entries under injected failures: an allocation that fails, or one that throws something that is
// not a standard exception, at every point in turn. Nothing may cross into C, a failed call reports its
// status, and a failed image creation frees what it had allocated.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Armed per thread, so that only the thread under test sees the fault.
enum class Fault { none, outOfMemory, foreignException };
thread_local long allocationsBeforeFault = -1;  // -1: never
thread_local Fault armedFault = Fault::none;
thread_local long liveAllocations = 0;

struct ForeignException {};  // what a C++ library may throw that is not a std::exception

void* allocate(std::size_t size) {
    if (allocationsBeforeFault == 0) {
        allocationsBeforeFault = -1;
        if (armedFault == Fault::outOfMemory) throw std::bad_alloc();
        throw ForeignException{};
    }
    if (allocationsBeforeFault > 0) --allocationsBeforeFault;
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    ++liveAllocations;
    return block;
}

void release(void* block) {
    if (!block) return;
    --liveAllocations;
    std::free(block);
}

// Arms a fault for the `after`-th allocation from now on this thread.
void arm(Fault fault, long after) {
    armedFault = fault;
    allocationsBeforeFault = after;
}
// True when the armed fault was not reached.
bool disarm() {
    const bool unused = allocationsBeforeFault >= 0;
    allocationsBeforeFault = -1;
    return unused;
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace {

struct Injection {
    const char* name;
    Fault fault;
    MpStatus expected;
};
const Injection kInjections[] = {
    {"out of memory", Fault::outOfMemory, kMpResourceExhausted},
    {"a foreign exception", Fault::foreignException, kMpInternal},
};

TEST(FaceLandmarkerFaultTest, ImageCreationFailsCleanlyAtEveryAllocation) {
    const std::vector<std::uint8_t> pixels(64 * 48 * 4, 128);
    for (const auto& injection : kInjections) {
        SCOPED_TRACE(injection.name);
        bool reachedTheEnd = false;
        for (long after = 0; after < 1000 && !reachedTheEnd; ++after) {
            SCOPED_TRACE("fault at allocation " + std::to_string(after));
            MpImagePtr image = nullptr;
            char* error = nullptr;
            const long before = liveAllocations;
            MpStatus status = kMpUnknown;
            arm(injection.fault, after);
            EXPECT_NO_THROW(status = MpImageCreateFromUint8Data(kMpImageFormatSrgba, 64, 48, pixels.data(),
                                                                int(pixels.size()), &image, &error));
            reachedTheEnd = disarm();
            if (reachedTheEnd) {
                EXPECT_EQ(status, kMpOk);
                ASSERT_NE(image, nullptr);
                MpImageFree(image);
                continue;
            }
            EXPECT_EQ(status, injection.expected) << (error ? error : "");
            EXPECT_EQ(image, nullptr);
            EXPECT_EQ(liveAllocations, before) << "the failed creation leaked";
            MpErrorFree(error);
        }
        EXPECT_TRUE(reachedTheEnd);
    }
}

TEST(FaceLandmarkerFaultTest, DetectionFailsCleanlyAtEveryAllocationAndStaysUsable) {
    const std::string bundle = fltest::bundlePath();
    FaceLandmarkerOptions options = fltest::imageModeOptions(bundle.c_str());
    MpFaceLandmarkerPtr landmarker = nullptr;
    char* error = nullptr;
    if (MpFaceLandmarkerCreate(&options, &landmarker, &error) != kMpOk) {
        MpErrorFree(error);
        GTEST_SKIP() << "the face landmarker bundle is missing: run scripts/setup";
    }
    const std::vector<std::uint8_t> pixels(160 * 120 * 4, 90);
    MpImagePtr image = nullptr;
    ASSERT_EQ(MpImageCreateFromUint8Data(kMpImageFormatSrgba, 160, 120, pixels.data(), int(pixels.size()), &image,
                                         nullptr),
              kMpOk);

    for (const auto& injection : kInjections) {
        SCOPED_TRACE(injection.name);
        bool reachedTheEnd = false;
        int injected = 0;
        // Every early allocation, then ever wider steps: a detection makes many.
        for (long after = 0; !reachedTheEnd; after = after < 64 ? after + 1 : after * 5 / 4) {
            SCOPED_TRACE("fault at allocation " + std::to_string(after));
            FaceLandmarkerResult result{};
            MpStatus status = kMpUnknown;
            arm(injection.fault, after);
            EXPECT_NO_THROW(status = MpFaceLandmarkerDetectImage(landmarker, image, nullptr, &result, &error));
            reachedTheEnd = disarm();
            if (reachedTheEnd) {
                EXPECT_EQ(status, kMpOk);
                MpFaceLandmarkerCloseResult(&result);
                continue;
            }
            EXPECT_EQ(status, injection.expected) << (error ? error : "");
            MpErrorFree(error);
            error = nullptr;
            ++injected;
        }
        EXPECT_GT(injected, 10) << "a detection should allocate at many points";
    }
    // A failed detection leaves the landmarker usable.
    FaceLandmarkerResult result{};
    EXPECT_EQ(MpFaceLandmarkerDetectImage(landmarker, image, nullptr, &result, nullptr), kMpOk);
    MpFaceLandmarkerCloseResult(&result);
    MpImageFree(image);
    MpFaceLandmarkerClose(landmarker, nullptr);
}

} // namespace
