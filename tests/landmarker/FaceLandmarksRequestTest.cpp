#include "QuorvelApp/platform/vision/FaceLandmarksRequest.h"

#include "FaceLandmarker/include/face_mesh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace quorvel {
namespace {

using ::testing::ElementsAre;

// Hands out given faces and keeps what it was given.
class FakeMesh : public facelandmarker::FaceMesh {
public:
    // Faces handed back by detect; the fields after it record the arguments of the latest call.
    std::vector<facelandmarker::MeshFace> faces;
    std::vector<std::uint8_t> rgba;
    int width = 0, height = 0, maxFaces = 0;
    // When set, detect records its input and then throws.
    bool fails = false;

    std::vector<facelandmarker::MeshFace> detect(const std::uint8_t* pixels, int w, int h, int max, float,
                                                 float) override {
        // Copies w * h * 4 bytes, so the request must hand over a tightly packed RGBA frame.
        rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 4);
        width = w;
        height = h;
        maxFaces = max;
        if (fails) throw std::runtime_error("network failed");
        return faces;
    }
};

// A face in a 200 x 100 frame: everything at the centre except the extremes of the face (x 60..140 and
// y 20..80 in pixels) and the outer-lip points; mouth corners 40 px apart, lips 10 px apart.
facelandmarker::MeshFace face() {
    // All 478 points start at the centre; only the points below are moved.
    facelandmarker::MeshFace f;
    f.points.assign(478, {0.5f, 0.5f, 0.0f});
    // Points 10 and 152 put the face's y extent at 20..80 px and points 234 and 454 its x extent
    // at 60..140 px. The mouth corners 61 and 291 sit at x 80 and 120 px, and lip points 0 and 17
    // at y 55 and 65 px.
    f.points[10] = {0.5f, 0.2f, 0};
    f.points[152] = {0.5f, 0.8f, 0};
    f.points[234] = {0.3f, 0.5f, 0};
    f.points[454] = {0.7f, 0.5f, 0};
    f.points[61] = {0.4f, 0.6f, 0};
    f.points[291] = {0.6f, 0.6f, 0};
    f.points[0] = {0.5f, 0.55f, 0};
    f.points[17] = {0.5f, 0.65f, 0};
    f.presence = 0.9f;
    return f;
}

std::shared_ptr<BgraPixelBuffer> frame200x100() {
    // Each row is 32 bytes longer than 200 * 4, so the request must drop padding to make the tight
    // copy.
    auto buffer = std::make_shared<BgraPixelBuffer>(200, 100, 200 * 4 + 32);
    std::uint8_t* bytes = buffer->mutableBytes();
    // The first pixel in BGRA order, expected as 30, 20, 10, 40 in the copy.
    bytes[0] = 10, bytes[1] = 20, bytes[2] = 30, bytes[3] = 40;
    return buffer;
}

// Plane distance between two normalized points.
double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

class MeshRequestTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeMesh> mesh = std::make_shared<FakeMesh>();
    MeshFaceLandmarksRequest request{mesh};
    std::shared_ptr<BgraPixelBuffer> buffer = frame200x100();
};

TEST_F(MeshRequestTest, GivesTheMeshATightRgbaCopyOfTheFrame) {
    request.perform(SampleBuffer(buffer), ImageOrientation::up);
    EXPECT_EQ(mesh->width, 200);
    EXPECT_EQ(mesh->height, 100);
    EXPECT_EQ(mesh->maxFaces, 1);
    ASSERT_EQ(mesh->rgba.size(), 200u * 100 * 4);
    EXPECT_THAT(std::vector(mesh->rgba.begin(), mesh->rgba.begin() + 4), ElementsAre(30, 20, 10, 40));
    // Locking succeeds and the second unlock reports not locked, which shows the request left no
    // lock of its own.
    EXPECT_EQ(buffer->lockBaseAddress(PixelBufferLockFlags::readOnly), 0);
    buffer->unlockBaseAddress(PixelBufferLockFlags::readOnly);
    EXPECT_EQ(buffer->unlockBaseAddress(PixelBufferLockFlags::readOnly), kPixelBufferNotLocked)
        << "the request left the buffer locked";
}

TEST_F(MeshRequestTest, UprightFrameGivesTheFaceBoxAndTheOuterLipsInItsSquare) {
    mesh->faces = {face()};
    auto result = request.perform(SampleBuffer(buffer), ImageOrientation::up);
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(result.results);
    ASSERT_EQ(result.results->size(), 1u);
    const FaceObservation& o = (*result.results)[0];
    // Square of 80 px around the face, origin bottom left: x 60..140, y 10..90.
    EXPECT_NEAR(o.boundingBox.origin.x, 0.3, 1e-6);
    EXPECT_NEAR(o.boundingBox.origin.y, 0.1, 1e-6);
    EXPECT_NEAR(o.boundingBox.size.width, 0.4, 1e-6);
    // Width 0.4 is 80/200 and height 0.8 is 80/100: the box is square in pixels, not in normalized
    // units.
    EXPECT_NEAR(o.boundingBox.size.height, 0.8, 1e-6);
    ASSERT_TRUE(o.landmarks && o.landmarks->outerLips);
    const auto& lips = *o.landmarks->outerLips;
    EXPECT_EQ(lips.pointCount, 12u);
    ASSERT_EQ(lips.normalizedPoints.size(), 12u);
    // Left corner (index 61) at pixel (80, 60) top-left = (80, 40) bottom-left.
    EXPECT_NEAR(lips.normalizedPoints[0].x, 0.25, 1e-6);
    EXPECT_NEAR(lips.normalizedPoints[0].y, 0.375, 1e-6);
    EXPECT_NEAR(lips.normalizedPoints[6].x, 0.75, 1e-6);
    EXPECT_GT(lips.normalizedPoints[3].y, lips.normalizedPoints[9].y) << "upper lip above lower lip, y up";
}

TEST_F(MeshRequestTest, LeftMirroredFrameIsReportedTransposed) {
    mesh->faces = {face()};
    auto result = request.perform(SampleBuffer(buffer), ImageOrientation::leftMirrored);
    ASSERT_TRUE(result.results && result.results->size() == 1);
    const FaceObservation& o = (*result.results)[0];
    // The oriented image is 100 x 200; the face spans x 20..80 and y 60..140 there, in a square of 80.
    EXPECT_NEAR(o.boundingBox.origin.x, 0.1, 1e-6);
    EXPECT_NEAR(o.boundingBox.origin.y, 0.3, 1e-6);
    EXPECT_NEAR(o.boundingBox.size.width, 0.8, 1e-6);
    EXPECT_NEAR(o.boundingBox.size.height, 0.4, 1e-6);
    const auto& lips = *o.landmarks->outerLips;
    // Transposing moves corner (80, 60) to (60, 80) top left, (60, 120) bottom left, giving (60 -
    // 10) / 80 = 0.625 and (120 - 60) / 80 = 0.75 in the square.
    EXPECT_NEAR(lips.normalizedPoints[0].x, 0.625, 1e-6);
    EXPECT_NEAR(lips.normalizedPoints[0].y, 0.75, 1e-6);
}

class OrientationTest : public ::testing::TestWithParam<ImageOrientation> {};

// Mouth width and opening come from distances between region points; every orientation keeps them.
TEST_P(OrientationTest, KeepsTheMouthProportionsAndTheBoxInsideTheImage) {
    auto mesh = std::make_shared<FakeMesh>();
    mesh->faces = {face()};
    MeshFaceLandmarksRequest request(mesh);
    auto result = request.perform(SampleBuffer(frame200x100()), GetParam());
    ASSERT_TRUE(result.results && result.results->size() == 1);
    const FaceObservation& o = (*result.results)[0];
    const auto& p = o.landmarks->outerLips->normalizedPoints;
    EXPECT_NEAR(distance(p[0], p[6]), 0.5, 1e-6);   // 40 px of an 80 px square
    EXPECT_NEAR(distance(p[3], p[9]), 0.125, 1e-6); // 10 px
    EXPECT_GE(o.boundingBox.origin.x, 0);
    EXPECT_GE(o.boundingBox.origin.y, 0);
    // The small slack allows for rounding at the edge.
    EXPECT_LE(o.boundingBox.origin.x + o.boundingBox.size.width, 1 + 1e-9);
    EXPECT_LE(o.boundingBox.origin.y + o.boundingBox.size.height, 1 + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(All, OrientationTest,
                         ::testing::Values(ImageOrientation::up, ImageOrientation::upMirrored, ImageOrientation::down,
                                           ImageOrientation::downMirrored, ImageOrientation::leftMirrored,
                                           ImageOrientation::right, ImageOrientation::rightMirrored,
                                           ImageOrientation::left),
                         [](const auto& p) { return "exif" + std::to_string(static_cast<int>(p.param)); });

TEST_F(MeshRequestTest, NoFaceGivesAnEmptyListAndNoError) {
    auto result = request.perform(SampleBuffer(buffer), ImageOrientation::leftMirrored);
    ASSERT_TRUE(result.results);
    // No face is not an error: an empty list and no error value.
    EXPECT_TRUE(result.results->empty());
    EXPECT_FALSE(result.error);
}

TEST_F(MeshRequestTest, AFaceWithTooFewPointsHasNoLandmarks) {
    auto f = face();
    // At 200 points, indices such as 291 and 454 no longer exist, so the face is reported but
    // without landmarks.
    f.points.resize(200);
    mesh->faces = {f};
    auto result = request.perform(SampleBuffer(buffer), ImageOrientation::up);
    ASSERT_TRUE(result.results && result.results->size() == 1);
    EXPECT_FALSE((*result.results)[0].landmarks);
}

TEST_F(MeshRequestTest, AFrameWithoutPixelsGivesAnErrorAndNoResults) {
    auto noImage = request.perform(SampleBuffer{}, ImageOrientation::leftMirrored);
    EXPECT_FALSE(noImage.results);
    ASSERT_TRUE(noImage.error);
    EXPECT_EQ(noImage.error->description, "No pixel buffer");

    // A buffer whose lock gives no base address.
    auto noMemory = std::make_shared<FakePixelBuffer>(4, 4, 16, std::vector<std::uint8_t>(64), false);
    auto noBase = request.perform(SampleBuffer(noMemory), ImageOrientation::leftMirrored);
    EXPECT_FALSE(noBase.results);
    ASSERT_TRUE(noBase.error);
    EXPECT_EQ(noBase.error->description, "No base address");
    // The request unlocks even when there is no base address.
    EXPECT_FALSE(noMemory->isLocked());
    EXPECT_TRUE(mesh->rgba.empty()) << "the mesh ran without pixels";
}

TEST_F(MeshRequestTest, AFailingMeshGivesAnErrorValueNotAnException) {
    mesh->fails = true;
    // The mesh's exception is caught and its message becomes the error description.
    auto result = request.perform(SampleBuffer(buffer), ImageOrientation::leftMirrored);
    EXPECT_FALSE(result.results);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->description, "network failed");
}

// The scripted request answers from its script in order and then returns empty lists, recording
// each orientation and frame pointer.
TEST(ScriptedRequestTest, AnswersInOrderThenFindsNothingAndRecordsTheOrientation) {
    ScriptedFaceLandmarksRequest request;
    request.script.push_back({std::vector{observationWithOuterLips(std::vector<Point>(12))}, std::nullopt});
    request.script.push_back({std::nullopt, VisionError{"failed"}});
    auto buffer = frame200x100();
    EXPECT_EQ(request.perform(SampleBuffer(buffer), ImageOrientation::leftMirrored).results->size(), 1u);
    EXPECT_EQ(request.perform(SampleBuffer(buffer), ImageOrientation::leftMirrored).error->description, "failed");
    // Once the script is spent, even a frame without an image gets an empty list, recorded as a
    // null frame.
    EXPECT_TRUE(request.perform(SampleBuffer{}, ImageOrientation::up).results->empty());
    EXPECT_THAT(request.orientations,
                ElementsAre(ImageOrientation::leftMirrored, ImageOrientation::leftMirrored, ImageOrientation::up));
    EXPECT_THAT(request.frames, ElementsAre(buffer.get(), buffer.get(), nullptr));
}

} // namespace
} // namespace quorvel
