/*
 * Checks FaceLandmarkerService, which takes a sample buffer holding a BGRA pixel buffer and
 * returns FaceLandmarkData. It reads the size, refuses frames too large for the bridge, locks the
 * buffer read-only, and copies the rows into a tightly packed RGBA frame. It then runs the bridge
 * on the scripted C interface and converts the faces. The tests pin the order of pixel-buffer
 * calls, that the lock is held through detection and released on every path, the channel swap and
 * padding removal, and the error records for a missing buffer, a missing base address, a failed
 * creation or a failed detection; the constructor throws the bridge's record.
 */
#include "QuorvelApp/landmarker/FaceLandmarkerService.h"

#include "landmarker/ScriptedFaceLandmarkerC.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using test::ScriptedFaceLandmarkerC;
using test::ScriptedResult;

class ServiceTest : public ::testing::Test {
protected:
    ScriptedFaceLandmarkerC c;
    // Members are built in declaration order, so c exists before the service takes its interface.
    FaceLandmarkerService service{"/models/face_landmarker.task", c.api()};
};

// A BGRA frame whose every byte differs, with padding bytes 0xEE beyond width * 4 in each row.
std::shared_ptr<FakePixelBuffer> frame(std::size_t width, std::size_t height, std::size_t bytesPerRow,
                                       bool hasBaseAddress = true) {
    // Filled with 0xEE first so the padding keeps that value. Each row's pixel bytes start at y *
    // 64, so for the small frames used here every pixel byte is distinct.
    std::vector<std::uint8_t> bytes(bytesPerRow * height, 0xEE);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t i = 0; i < width * 4; ++i) bytes[y * bytesPerRow + i] = static_cast<std::uint8_t>(y * 64 + i);
    }
    return std::make_shared<FakePixelBuffer>(width, height, bytesPerRow, std::move(bytes), hasBaseAddress);
}

TEST(ServiceConstructionTest, ThrowsTheBridgesRecordWhenTheLandmarkerCannotBeMade) {
    ScriptedFaceLandmarkerC c;
    c.create = {kMpNotFound, "Unable to open file at /nowhere.task"};
    try {
        // Construction itself must throw, so the FAIL line is reached only if it does not.
        FaceLandmarkerService service("/nowhere.task", c.api());
        FAIL() << "no error thrown";
    } catch (const ErrorRecord& error) {
        EXPECT_EQ(error, ErrorRecord("FaceLandmarkerBridge", kMpNotFound, "Unable to open file at /nowhere.task"));
    }
    // No handle was ever made, so nothing is closed.
    EXPECT_EQ(c.count("close"), 0);
}

TEST(ServiceConstructionTest, ReleasingTheServiceClosesTheLandmarker) {
    ScriptedFaceLandmarkerC c;
    auto service = std::make_unique<FaceLandmarkerService>("/m.task", c.api());
    EXPECT_EQ(c.count("close"), 0);
    service.reset();
    EXPECT_THAT(c.closedHandles, ElementsAre(c.handle));
}

TEST_F(ServiceTest, ASampleWithoutAnImageGivesNoPixelBufferAndReachesNoLandmarker) {
    // An empty SampleBuffer holds no image; the answer is domain "FaceLandmarker", code -1, before
    // any C call.
    auto result = service.detectFromSampleBuffer(SampleBuffer{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ErrorRecord("FaceLandmarker", -1, "No pixel buffer"));
    EXPECT_EQ(c.count("imageCreate"), 0);
}

TEST_F(ServiceTest, ABufferWithoutABaseAddressIsUnlockedBeforeTheErrorArrives) {
    // The lock succeeds but yields no base address.
    auto buffer = frame(4, 4, 16, /*hasBaseAddress=*/false);
    auto result = service.detectFromSampleBuffer(SampleBuffer(buffer));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ErrorRecord("FaceLandmarker", -1, "No base address"));
    // The single read-only lock is matched by a single read-only unlock even on this error path.
    EXPECT_THAT(buffer->lockFlags, ElementsAre(PixelBufferLockFlags::readOnly));
    EXPECT_THAT(buffer->unlockFlags, ElementsAre(PixelBufferLockFlags::readOnly));
    EXPECT_EQ(c.count("imageCreate"), 0);
}

TEST_F(ServiceTest, ReadsTheSizeBeforeLockingAndKeepsTheLockUntilDetectionIsOver) {
    auto buffer = frame(3, 2, 16);
    bool lockedDuringDetection = false;
    // Runs inside the fake's detect, so it observes whether the buffer is still locked while
    // detection works.
    c.duringDetect = [&] { lockedDuringDetection = buffer->isLocked(); };
    ASSERT_TRUE(service.detectFromSampleBuffer(SampleBuffer(buffer)));
    EXPECT_TRUE(lockedDuringDetection);
    // Width and height are read before the lock, which lets an oversized frame be refused without
    // locking; the stride is read after the base address.
    EXPECT_THAT(buffer->calls, ElementsAre("width", "height", "lock", "baseAddress", "bytesPerRow", "unlock"));
    EXPECT_THAT(buffer->lockFlags, ElementsAre(PixelBufferLockFlags::readOnly));
    EXPECT_THAT(buffer->unlockFlags, ElementsAre(PixelBufferLockFlags::readOnly));
}

TEST_F(ServiceTest, PaddedRowsBecomeATightlyPackedRgbaCopy) {
    // 3 x 2 pixels, 16 bytes per row: the last 4 bytes of each row never reach the bridge.
    auto buffer = frame(3, 2, 16);
    ASSERT_TRUE(service.detectFromSampleBuffer(SampleBuffer(buffer)));
    ASSERT_EQ(c.images.size(), 1u);
    EXPECT_EQ(c.images[0].width, 3);
    EXPECT_EQ(c.images[0].height, 2);
    EXPECT_EQ(c.images[0].byteCount, 24);
    std::vector<std::uint8_t> expected;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            const int b = y * 64 + x * 4;  // B, G, R, A in the source
            // Each copied pixel takes source bytes 2, 1, 0, 3, giving R, G, B, A.
            for (int k : {2, 1, 0, 3}) expected.push_back(static_cast<std::uint8_t>(b + k));
        }
    }
    EXPECT_EQ(c.images[0].bytes, expected);
}

TEST_F(ServiceTest, ABgraPixelArrivesAsRgba) {
    // One pixel with no padding: B 10, G 20, R 30, A 40 must arrive as 30, 20, 10, 40.
    auto buffer = std::make_shared<FakePixelBuffer>(1, 1, 4, std::vector<std::uint8_t>{10, 20, 30, 40});
    ASSERT_TRUE(service.detectFromSampleBuffer(SampleBuffer(buffer)));
    ASSERT_EQ(c.images.size(), 1u);
    EXPECT_THAT(c.images[0].bytes, ElementsAre(30, 20, 10, 40));
}

TEST_F(ServiceTest, AFrameWithoutAFaceGivesAnEmptyListAndUnlocks) {
    auto buffer = frame(2, 2, 8);
    auto result = service.detectFromSampleBuffer(SampleBuffer(buffer));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    // A successful detection leaves the buffer unlocked.
    EXPECT_FALSE(buffer->isLocked());
}

TEST_F(ServiceTest, FacesBecomeRecordsWithTheirPointsAndScoresBitForBit) {
    ScriptedResult r;
    r.faces = {{{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, -0.6f}}};
    // The tiny 1e-30f score and the unnamed index 7 test exact float transfer and the index-as-key
    // rule.
    r.blendshapes = {{{9, 0.42f, "eyeBlinkLeft"}, {10, 1e-30f, "eyeBlinkRight"}, {7, 0.5f, std::nullopt}}};
    c.detects.push_back({{}, r});
    auto result = service.detectFromSampleBuffer(SampleBuffer(frame(2, 2, 8)));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    const FaceLandmarkData& face = (*result)[0];
    using P = std::array<float, 3>;
    EXPECT_THAT(face.landmarks, ElementsAre(P{0.1f, 0.2f, 0.3f}, P{0.4f, 0.5f, -0.6f}));
    // Comparing bit patterns requires the identical float, not just a close one.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(face.blendshapes.at("eyeBlinkLeft")), std::bit_cast<std::uint32_t>(0.42f));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(face.blendshapes.at("eyeBlinkRight")), std::bit_cast<std::uint32_t>(1e-30f));
    EXPECT_EQ(face.blendshapes.at("7"), 0.5f);
    EXPECT_EQ(face.blendshapes.size(), 3u);
}

// One bridge-failure row; atImage picks image creation or detection as the failing step.
struct BridgeFailure {
    const char* name;
    bool atImage;
    MpStatus status;
    std::optional<std::string> message;
    std::string description;
};

void PrintTo(const BridgeFailure& p, std::ostream* os) { *os << p.name; }

class ServiceBridgeFailureTest : public ::testing::TestWithParam<BridgeFailure> {};

TEST_P(ServiceBridgeFailureTest, PassesTheBridgesRecordUnchangedWithTheBufferUnlocked) {
    const BridgeFailure& f = GetParam();
    ScriptedFaceLandmarkerC c;
    FaceLandmarkerService service("/m.task", c.api());
    if (f.atImage) {
        c.imageCreate = {f.status, f.message};
    } else {
        c.detects.push_back({{f.status, f.message}, {}});
    }
    auto buffer = frame(3, 2, 16);
    auto result = service.detectFromSampleBuffer(SampleBuffer(buffer));
    ASSERT_FALSE(result);
    // The record keeps the bridge's domain, status and text; the service does not rewrap it.
    EXPECT_EQ(result.error(), ErrorRecord("FaceLandmarkerBridge", f.status, f.description));
    // Exactly one lock and one unlock, even though the bridge failed.
    EXPECT_EQ(buffer->lockCount, 1);
    EXPECT_EQ(buffer->unlockCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, ServiceBridgeFailureTest,
                         ::testing::Values(BridgeFailure{"ImageRefused", true, kMpInvalidArgument, "bad image", "bad image"},
                                           BridgeFailure{"DetectionFailed", false, kMpInternal, std::nullopt,
                                                         "Unknown error"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServiceTest, AFrameTooLargeForTheBridgeIsRefusedBeforeLockingOrCopying) {
    // No bytes behind it: the service must not touch its memory or allocate 19 GB for a copy.
    auto buffer = std::make_shared<FakePixelBuffer>(70000, 70000, 280000, std::vector<std::uint8_t>{});
    auto result = service.detectFromSampleBuffer(SampleBuffer(buffer));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, "FaceLandmarkerBridge");
    EXPECT_EQ(result.error().code, kMpInvalidArgument);
    // 70000 * 70000 * 4 is about 19.6 billion bytes, past 32 bits, so the size check refuses it
    // before lockBaseAddress is called.
    EXPECT_EQ(buffer->lockCount, 0);
    EXPECT_EQ(c.count("imageCreate"), 0);
}

} // namespace
} // namespace quorvel
