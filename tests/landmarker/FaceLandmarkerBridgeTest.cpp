/*
 * Checks the bridge between the app and the face-landmarker C interface against a scripted C
 * interface that records every call, handle, image and freed message. Each test opens a bridge
 * with initWithModelPath, scripts statuses or results into the fake, and calls
 * detectFromRGBAPixels. It then checks what the fake recorded: the creation options, the call
 * order create, imageCreate, detect, closeResult, imageFree, which release function freed each
 * error message, and the ErrorRecord, written only when the caller passes a place for it.
 * Parameter tables cover creation and detection failures, short blendshape lists and the 32-bit
 * frame-size limit that frameSizeError enforces before any C call.
 */
#include "QuorvelApp/landmarker/FaceLandmarkerBridge.h"

#include "landmarker/ScriptedFaceLandmarkerC.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using test::ScriptedFaceLandmarkerC;
using test::ScriptedResult;

// A sentinel record: if a record still equals this after a call, the bridge wrote nothing to it.
const ErrorRecord kUntouched("untouched", 99, "untouched");

class BridgeTest : public ::testing::Test {
protected:
    // Opens a bridge on the fixture's scripted interface; if creation fails, the test is marked
    // failed but the null bridge is still returned.
    std::unique_ptr<FaceLandmarkerBridge> open() {
        ErrorRecord error;
        auto bridge = FaceLandmarkerBridge::initWithModelPath("/models/face_landmarker.task", &error, c.api());
        EXPECT_TRUE(bridge);
        return bridge;
    }

    // Runs detection on the fixture's 2 x 3 frame, whose 24 bytes (2 * 3 * 4) are all 7.
    std::optional<std::vector<FaceLandmarkFace>> detect(FaceLandmarkerBridge& bridge, ErrorRecord* error) {
        return bridge.detectFromRGBAPixels(pixels.data(), 2, 3, error);
    }

    ScriptedFaceLandmarkerC c;
    // Sized exactly width * height * 4, so the byte count the bridge hands to image creation can
    // be checked as 24.
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(2 * 3 * 4, 7);
};

TEST_F(BridgeTest, CreatesAnImageModeCpuLandmarkerForOneFaceWithBlendshapes) {
    auto bridge = open();
    ASSERT_EQ(c.count("create"), 1);
    // c.options holds what the bridge passed to create: one face, image mode, CPU delegate, all
    // three thresholds 0.5, blendshapes without transformation matrixes, no callback, and the
    // model given by path rather than by buffer.
    const FaceLandmarkerOptions& o = *c.options;
    EXPECT_EQ(c.modelPath, "/models/face_landmarker.task");
    EXPECT_EQ(o.base_options.model_asset_buffer, nullptr);
    EXPECT_EQ(o.base_options.model_asset_buffer_count, 0u);
    EXPECT_EQ(o.base_options.delegate, kMpDelegateCpu);
    EXPECT_EQ(o.running_mode, kMpRunningModeImage);
    EXPECT_EQ(o.num_faces, 1);
    EXPECT_EQ(o.min_face_detection_confidence, 0.5f);
    EXPECT_EQ(o.min_face_presence_confidence, 0.5f);
    EXPECT_EQ(o.min_tracking_confidence, 0.5f);
    EXPECT_TRUE(o.output_face_blendshapes);
    EXPECT_FALSE(o.output_facial_transformation_matrixes);
    EXPECT_EQ(o.result_callback, nullptr);
}

TEST_F(BridgeTest, ReleaseClosesTheOpenHandleOnceWithoutAMessageSlot) {
    // Destroying the bridge must close the handle from create exactly once and pass no slot for an
    // error message.
    open().reset();
    EXPECT_THAT(c.closedHandles, ElementsAre(c.handle));
    EXPECT_THAT(c.closeHadMessageSlot, ElementsAre(false));
}

// One creation-failure row: the scripted status and optional message, whether the caller passes a
// record, and the description that record must then hold.
struct CreateFailure {
    const char* name;
    MpStatus status;
    std::optional<std::string> message;
    bool wantsRecord;
    std::string description;
};

// Prints only the row name, so gtest failure output stays short.
void PrintTo(const CreateFailure& p, std::ostream* os) { *os << p.name; }

class CreateFailureTest : public ::testing::TestWithParam<CreateFailure> {};

TEST_P(CreateFailureTest, GivesNoBridgeARecordWhenAskedAndFreesTheMessage) {
    const CreateFailure& f = GetParam();
    ScriptedFaceLandmarkerC c;
    c.create = {f.status, f.message};
    // Starts at the sentinel so the rows with no record place can show that nothing was written.
    ErrorRecord error = kUntouched;
    auto bridge = FaceLandmarkerBridge::initWithModelPath("/missing.task", f.wantsRecord ? &error : nullptr, c.api());
    EXPECT_FALSE(bridge);
    if (f.wantsRecord) {
        EXPECT_EQ(error, ErrorRecord("FaceLandmarkerBridge", f.status, f.description));
    } else {
        EXPECT_EQ(error, kUntouched);
    }
    if (f.message) {
        // The fake keys freed messages by their text; a creation message must go back through
        // MpErrorFree.
        EXPECT_EQ(c.freedMessages[*f.message], "MpErrorFree");
    }
    // The half-made bridge had no handle: nothing is closed, nothing is retried.
    EXPECT_EQ(c.count("close"), 0);
    EXPECT_EQ(c.count("create"), 1);
}

// When create gives no message, the description falls back to "Unknown error"; rows that pass no
// record still check that the message is freed.
INSTANTIATE_TEST_SUITE_P(
    Rows, CreateFailureTest,
    ::testing::Values(CreateFailure{"MissingModel", kMpNotFound, "Unable to open file at /missing.task", true,
                                    "Unable to open file at /missing.task"},
                      CreateFailure{"NoMessage", kMpInvalidArgument, std::nullopt, true, "Unknown error"},
                      CreateFailure{"NoPlaceForARecord", kMpInternal, "broken bundle", false, ""},
                      CreateFailure{"NoMessageNoPlace", kMpUnknown, std::nullopt, false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(BridgeTest, DetectsOnASrgbaImageOfTheCallersPixelsAndFreesItAfterwards) {
    auto bridge = open();
    ErrorRecord error = kUntouched;
    auto faces = detect(*bridge, &error);
    ASSERT_TRUE(faces);
    // With no scripted detection the fake returns a result with no faces, which the bridge must
    // report as an empty list.
    EXPECT_TRUE(faces->empty()) << "an empty script finds no face";
    EXPECT_EQ(error, kUntouched) << "no face is not an error";

    ASSERT_EQ(c.images.size(), 1u);
    const auto& image = c.images[0];
    EXPECT_EQ(image.format, kMpImageFormatSrgba);
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 3);
    EXPECT_EQ(image.byteCount, 24);
    // The image wraps the caller's buffer: the same pointer, not a copy.
    EXPECT_EQ(image.pixels, pixels.data());
    ASSERT_EQ(c.detectCalls.size(), 1u);
    EXPECT_EQ(c.detectCalls[0].landmarker, c.handle);
    // Null processing options: no region or rotation is passed with the frame.
    EXPECT_EQ(c.detectCalls[0].processingOptions, nullptr);
    EXPECT_THAT(c.freedImages, ElementsAre(c.detectCalls[0].image));
    // The result is closed before the image is freed, each exactly once.
    EXPECT_THAT(c.calls, ElementsAre("create", "imageCreate", "detect", "closeResult", "imageFree"));
}

// One detection-failure row; atImage picks whether image creation or the detection call fails.
struct DetectFailure {
    const char* name;
    bool atImage;  // else at detection
    MpStatus status;
    std::optional<std::string> message;
    bool wantsRecord;
    std::string description;
};

void PrintTo(const DetectFailure& p, std::ostream* os) { *os << p.name; }

class DetectFailureTest : public ::testing::TestWithParam<DetectFailure> {};

TEST_P(DetectFailureTest, GivesNoListARecordWhenAskedAndFreesTheMessageWithItsOwnRelease) {
    const DetectFailure& f = GetParam();
    ScriptedFaceLandmarkerC c;
    ErrorRecord ignored;
    auto bridge = FaceLandmarkerBridge::initWithModelPath("/m.task", &ignored, c.api());
    ASSERT_TRUE(bridge);
    if (f.atImage) {
        // Scripting imageCreate makes the image step fail, so detect is never reached.
        c.imageCreate = {f.status, f.message};
    } else {
        // A detect entry pairs a status with a result; the result is empty because the status
        // fails.
        c.detects.push_back({{f.status, f.message}, {}});
    }
    std::vector<std::uint8_t> pixels(16, 1);
    ErrorRecord error = kUntouched;
    auto faces = bridge->detectFromRGBAPixels(pixels.data(), 2, 2, f.wantsRecord ? &error : nullptr);
    EXPECT_FALSE(faces);
    if (f.wantsRecord) {
        EXPECT_EQ(error, ErrorRecord("FaceLandmarkerBridge", f.status, f.description));
    } else {
        EXPECT_EQ(error, kUntouched);
    }
    if (f.message) {
        // An image-creation message is freed with "free" and a detection message with MpErrorFree,
        // so each message goes back through the release of the call that produced it.
        EXPECT_EQ(c.freedMessages[*f.message], f.atImage ? "free" : "MpErrorFree");
    }
    EXPECT_EQ(c.count("closeResult"), 0) << "a failed detection has no result to release";
    // A failed image means neither detect nor imageFree runs; a failed detection still frees the
    // image made for it, once.
    if (f.atImage) {
        EXPECT_EQ(c.count("detect"), 0);
        EXPECT_EQ(c.count("imageFree"), 0);
    } else {
        EXPECT_EQ(c.count("detect"), 1);
        EXPECT_EQ(c.count("imageFree"), 1);
    }

    // The handle stays open and usable.
    c.imageCreate = {};
    // One face with a single landmark and no blendshapes, enough to show the next frame succeeds
    // on the same handle.
    c.detects.push_back({{}, ScriptedResult{{{{0.1f, 0.2f, 0.3f}}}, {}}});
    auto next = bridge->detectFromRGBAPixels(pixels.data(), 2, 2, &error);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->size(), 1u);
    EXPECT_EQ(c.count("close"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DetectFailureTest,
    ::testing::Values(
        DetectFailure{"ImageRefused", true, kMpInvalidArgument, "pixel_data_size is too small", true,
                      "pixel_data_size is too small"},
        DetectFailure{"ImageRefusedWithoutMessage", true, kMpInvalidArgument, std::nullopt, true, "Unknown error"},
        DetectFailure{"ImageRefusedNoPlace", true, kMpInvalidArgument, "null pixels", false, ""},
        DetectFailure{"DetectionFailed", false, kMpInternal, "graph failed", true, "graph failed"},
        DetectFailure{"DetectionFailedWithoutMessage", false, kMpAborted, std::nullopt, true, "Unknown error"},
        DetectFailure{"DetectionFailedNoPlace", false, kMpInternal, "graph failed", false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(BridgeTest, ConvertsPointsAndScoresAndKeepsNothingOfTheReleasedResult) {
    auto bridge = open();
    ScriptedResult r;
    // One face with two points; the negative and small z values check the copy keeps signs and
    // precision.
    r.faces = {{{0.25f, 0.5f, -0.125f}, {0.75f, 0.1f, 0.01f}}};
    r.blendshapes = {{
        {0, 0.125f, "_neutral"},
        {9, 0.42f, std::nullopt},      // no name: keyed by its index
        {-3, 0.5f, std::nullopt},      // "%d" of a negative index
        {1, 0.25f, "eyeBlinkLeft"},
        {2, 0.75f, "eyeBlinkLeft"},    // a later duplicate wins
        {4, 0.3f, "9"},                // a name that equals an earlier index key also replaces it
    }};
    c.detects.push_back({{}, r});
    // A null record place is fine on success.
    auto faces = detect(*bridge, nullptr);
    ASSERT_TRUE(faces);
    ASSERT_EQ(faces->size(), 1u);
    // The result's memory was overwritten when it was closed: these values must be copies.
    const FaceLandmarkFace& face = (*faces)[0];
    ASSERT_EQ(face.landmarks().size(), 2u);
    EXPECT_EQ(face.landmarks()[0].x(), 0.25f);
    EXPECT_EQ(face.landmarks()[0].y(), 0.5f);
    EXPECT_EQ(face.landmarks()[0].z(), -0.125f);
    EXPECT_EQ(face.landmarks()[1].x(), 0.75f);
    EXPECT_EQ(face.landmarks()[1].y(), 0.1f);
    EXPECT_EQ(face.landmarks()[1].z(), 0.01f);
    // Folding the six entries in order gives four keys. "_neutral" stays 0.125. The unnamed index
    // 9 gives "9" at 0.42, which the later entry named "9" replaces with 0.3. Index -3 gives "-3".
    // For eyeBlinkLeft, 0.25 is overwritten by 0.75.
    EXPECT_EQ(face.blendshapes(), (Blendshapes{{"_neutral", 0.125f}, {"9", 0.3f}, {"-3", 0.5f}, {"eyeBlinkLeft", 0.75f}}));
    EXPECT_THAT(c.calls, ElementsAre("create", "imageCreate", "detect", "closeResult", "imageFree"));
}

// A row giving how many of the three faces come with a blendshape list.
struct ShortBlendshapes {
    const char* name;
    std::size_t lists;
};

void PrintTo(const ShortBlendshapes& p, std::ostream* os) { *os << p.name; }

class ShortBlendshapeListTest : public ::testing::TestWithParam<ShortBlendshapes> {};

TEST_P(ShortBlendshapeListTest, FacesBeyondTheBlendshapeListsGetEmptyMapsButKeepTheirPoints) {
    ScriptedFaceLandmarkerC c;
    auto bridge = FaceLandmarkerBridge::initWithModelPath("/m.task", nullptr, c.api());
    ScriptedResult r;
    // Three faces whose first x is 0, 0.1 and 0.2, so each converted face can be matched to its
    // source.
    for (int i = 0; i < 3; ++i) r.faces.push_back({{0.1f * i, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}});
    // Each list holds one "jawOpen" score, so a face that has a list ends with a map of size 1.
    for (std::size_t i = 0; i < GetParam().lists; ++i) r.blendshapes.push_back({{1, 0.5f, "jawOpen"}});
    c.detects.push_back({{}, r});
    std::vector<std::uint8_t> pixels(4, 0);
    auto faces = bridge->detectFromRGBAPixels(pixels.data(), 1, 1, nullptr);
    ASSERT_TRUE(faces);
    ASSERT_EQ(faces->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*faces)[i].landmarks().size(), 2u);
        EXPECT_EQ((*faces)[i].landmarks()[0].x(), 0.1f * static_cast<float>(i));
        // A face with index at or beyond the number of lists gets an empty map but keeps both
        // points.
        EXPECT_EQ((*faces)[i].blendshapes().size(), i < GetParam().lists ? 1u : 0u) << "face " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, ShortBlendshapeListTest,
                         ::testing::Values(ShortBlendshapes{"None", 0}, ShortBlendshapes{"One", 1},
                                           ShortBlendshapes{"Two", 2}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(BridgeTest, RefusesAFrameWhoseByteCountDoesNotFit32BitsBeforeAnyCall) {
    auto bridge = open();
    ErrorRecord error;
    // 32768 x 16384 x 4 is 2^31, one past the largest count.
    EXPECT_FALSE(bridge->detectFromRGBAPixels(pixels.data(), 32768, 16384, &error));
    EXPECT_EQ(error.domain, "FaceLandmarkerBridge");
    EXPECT_EQ(error.code, kMpInvalidArgument);
    EXPECT_EQ(error.localizedDescription,
              "Frame of 32768 x 16384 pixels is too large: its RGBA byte count does not fit 32 bits");
    // A negative side is refused too, and with no record place.
    EXPECT_FALSE(bridge->detectFromRGBAPixels(pixels.data(), -65536, 65536, nullptr));
    EXPECT_EQ(c.count("imageCreate"), 0);

    // The largest frame that fits still goes to the C interface (which refuses it here).
    c.imageCreate = {kMpInvalidArgument, std::nullopt};
    // 23170 * 23170 * 4 = 2,147,395,600, below 2^31 = 2,147,483,648, while 23171 squared times 4
    // is above it; the frame passes the size check, and only the fake's scripted status refuses
    // it.
    EXPECT_FALSE(bridge->detectFromRGBAPixels(pixels.data(), 23170, 23170, &error));
    ASSERT_EQ(c.images.size(), 1u);
    // The product fits in int, so this comparison does not overflow.
    EXPECT_EQ(c.images[0].byteCount, 23170 * 23170 * 4);
}

TEST(FrameSizeErrorTest, AcceptsCountsUpToTheLargest32BitNumber) {
    EXPECT_FALSE(FaceLandmarkerBridge::frameSizeError(1920, 1080));
    // 536870911 * 4 = 2,147,483,644 passes; one more pixel makes 2^31 and fails.
    EXPECT_FALSE(FaceLandmarkerBridge::frameSizeError(536870911, 1));  // 2^31 - 4 bytes
    EXPECT_TRUE(FaceLandmarkerBridge::frameSizeError(536870912, 1));
    // The full product, 2^66 bytes, would not fit even 64 bits, yet it must still be reported as
    // too large.
    EXPECT_TRUE(FaceLandmarkerBridge::frameSizeError(1ull << 32, 1ull << 32));  // each side alone is too large
    // A zero width is still refused when the height alone is too large, even though the product is
    // 0.
    EXPECT_TRUE(FaceLandmarkerBridge::frameSizeError(0, 1ull << 40));
}

} // namespace
} // namespace quorvel
