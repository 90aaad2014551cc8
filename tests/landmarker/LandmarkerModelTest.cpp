// The frame service and the face-landmarks request on the real FaceLandmarker library and model bundle.
#include "QuorvelApp/landmarker/FaceLandmarkerService.h"
#include "QuorvelApp/platform/Resources.h"
#include "QuorvelApp/platform/vision/FaceLandmarksRequest.h"

#include "FaceLandmarker/include/face_mesh.h"
#include "landmarker/MediaFrames.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel {
namespace {

using test::imageFrame;
using test::videoFrame;

// Looks up the bundle among the app's resources; on a miss it records a failure and returns an
// empty path, which SetUpTestSuite treats as "build nothing".
std::string bundlePath() {
    auto path = pathForResource("face_landmarker", "task");
    EXPECT_TRUE(path) << "face_landmarker.task is missing from " << resourcesDirectory() << ": run scripts/setup";
    return path.value_or("");
}

// Mouth opening over mouth width, from four points.
double mouthRatio(Point left, Point upper, Point right, Point lower) {
    // Opening over width; it has no units, so it matches across coordinate systems as long as both
    // axes share one scale.
    return std::hypot(upper.x - lower.x, upper.y - lower.y) / std::hypot(left.x - right.x, left.y - right.y);
}

class LandmarkerModelTest : public ::testing::Test {
protected:
    // Builds one service and one mesh request for the whole suite, so every test reuses a single
    // model load.
    static void SetUpTestSuite() {
        const std::string bundle = bundlePath();
        if (bundle.empty()) return;
        // The service is built through unique_ptr and released into the raw static, which
        // TearDownTestSuite deletes.
        service = std::make_unique<FaceLandmarkerService>(bundle).release();
        std::string error;
        auto mesh = facelandmarker::FaceMesh::open(bundle, &error);
        // If the mesh cannot open, the service stays built but request stays null.
        ASSERT_TRUE(mesh) << error;
        request = new MeshFaceLandmarksRequest(std::shared_ptr<facelandmarker::FaceMesh>(std::move(mesh)));
    }
    static void TearDownTestSuite() {
        delete service;
        delete request;
        service = nullptr;
        request = nullptr;
    }
    void SetUp() override {
        // A missing bundle or mesh fails each test here instead of dereferencing a null pointer.
        if (!service || !request) GTEST_FAIL() << "no landmarker";
    }

    static FaceLandmarkerService* service;
    static MeshFaceLandmarksRequest* request;
};

FaceLandmarkerService* LandmarkerModelTest::service = nullptr;
MeshFaceLandmarksRequest* LandmarkerModelTest::request = nullptr;

TEST_F(LandmarkerModelTest, GraceHopperGivesOneFaceWith478PointsAndBothBlinkScores) {
    auto frame = imageFrame("grace_hopper.jpg");
    ASSERT_TRUE(frame) << "grace_hopper.jpg is missing: run scripts/setup";
    auto faces = service->detectFromSampleBuffer(*frame);
    ASSERT_TRUE(faces) << faces.error().localizedDescription;
    ASSERT_EQ(faces->size(), 1u);
    const FaceLandmarkData& face = (*faces)[0];
    ASSERT_EQ(face.landmarks.size(), 478u);
    for (const char* key : {"eyeBlinkLeft", "eyeBlinkRight"}) {
        ASSERT_TRUE(face.blendshapes.contains(key)) << key;
        EXPECT_GE(face.blendshapes.at(key), 0.0f) << key;
        EXPECT_LE(face.blendshapes.at(key), 1.0f) << key;
    }
    // The nose tip lies in the middle of this portrait, in the upper half (the picture shows her uniform).
    EXPECT_NEAR(face.landmarks[1][0], 0.5, 0.15);
    EXPECT_GT(face.landmarks[1][1], 0.2);
    EXPECT_LT(face.landmarks[1][1], 0.6);
}

TEST_F(LandmarkerModelTest, GraceHopperGivesVisionItsOuterLipsWithAClosedMouth) {
    auto frame = imageFrame("grace_hopper.jpg");
    ASSERT_TRUE(frame);
    // The request is asked for the leftMirrored orientation.
    auto result = request->perform(*frame, ImageOrientation::leftMirrored);
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(result.results);
    ASSERT_EQ(result.results->size(), 1u);
    const FaceObservation& face = (*result.results)[0];
    ASSERT_TRUE(face.landmarks && face.landmarks->outerLips);
    const auto& lips = *face.landmarks->outerLips;
    ASSERT_EQ(lips.pointCount, 12u);
    ASSERT_EQ(lips.normalizedPoints.size(), 12u);
    for (const Point& p : lips.normalizedPoints) {
        EXPECT_GT(p.x, 0);
        EXPECT_LT(p.x, 1);
        EXPECT_GT(p.y, 0);
        EXPECT_LT(p.y, 1);
    }
    const auto& p = lips.normalizedPoints;
    // Points 0 and 6 are the corners and 3 and 9 the upper and lower lip, as the synthetic tests
    // show.
    const double visionRatio = mouthRatio(p[0], p[3], p[6], p[9]);
    EXPECT_GT(visionRatio, 0.1);
    // A ratio between 0.1 and 0.45 is taken as a closed mouth.
    EXPECT_LT(visionRatio, 0.45) << "her mouth is closed";

    // The same mouth measured on the landmarker's own points, in pixels of the 512 x 600 picture.
    auto faces = service->detectFromSampleBuffer(*frame);
    ASSERT_TRUE(faces && faces->size() == 1);
    const auto& m = (*faces)[0].landmarks;
    // Scales the normalized landmarks to pixels so both axes share one scale, as the request's
    // square does; 61, 0, 291 and 17 pair with its points 0, 3, 6 and 9.
    auto px = [&](int i) { return Point{m[static_cast<std::size_t>(i)][0] * 512.0, m[static_cast<std::size_t>(i)][1] * 600.0}; };
    // Both measures come from the same model and frame, so they must agree within 0.02.
    EXPECT_NEAR(visionRatio, mouthRatio(px(61), px(0), px(291), px(17)), 0.02);
}

TEST_F(LandmarkerModelTest, AStreetWithoutFacesGivesAnEmptyListAndNoObservation) {
    // The first frame of the video, which holds no face.
    auto frame = videoFrame("vtest.avi", 0);
    ASSERT_TRUE(frame) << "vtest.avi is missing or unreadable: run scripts/setup";
    auto faces = service->detectFromSampleBuffer(*frame);
    ASSERT_TRUE(faces) << faces.error().localizedDescription;
    EXPECT_TRUE(faces->empty());
    auto result = request->perform(*frame, ImageOrientation::leftMirrored);
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(result.results);
    EXPECT_TRUE(result.results->empty());
}

// Uses the real library with a bundle path that does not exist.
TEST(LandmarkerModelConstructionTest, AMissingBundleThrowsTheLibrarysRecord) {
    try {
        FaceLandmarkerService service("/nonexistent/face_landmarker.task");
        FAIL() << "no error thrown";
    } catch (const ErrorRecord& error) {
        EXPECT_EQ(error.domain, "FaceLandmarkerBridge");
        // The record must carry a library status between 1 and 16 and the library's own text
        // rather than the bridge's fallback.
        EXPECT_GE(error.code, 1);
        EXPECT_LE(error.code, 16);
        EXPECT_FALSE(error.localizedDescription.empty());
        EXPECT_NE(error.localizedDescription, "Unknown error") << "the library should say what went wrong";
    }
}

} // namespace
} // namespace quorvel
