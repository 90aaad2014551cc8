// The oneDNN networks against the plain NHWC reference interpreter, on a real face and on noise: every
// model output must agree, so a wrongly built operator (weights, padding, activation, an operator run in
// our own code or merged into another, a custom operator) cannot hide behind a plausible-looking result.
#include "Bundle.h"
#include "FaceMeshEngine.h"
#include "Network.h"
#include "TfliteModel.h"
#include "facelandmarker/ReferenceInterpreter.h"
#include "facelandmarker/TestSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <atomic>
#include <random>
#include <thread>

namespace {

using namespace facelandmarker;

struct Models {
    std::optional<TfliteModel> detector, landmarks;
};

Models loadModels() {
    Models m;
    BundleError kind;
    std::string error;
    auto files = readBundle(fltest::bundlePath(), nullptr, &kind, &error);
    if (!files) return m;
    m.detector = TfliteModel::load(files->detector, &error);
    m.landmarks = TfliteModel::load(files->landmarks, &error);
    return m;
}

// NHWC float image in [lo, hi] from an 8-bit RGB image.
fltest::RefTensor nhwc(const cv::Mat& rgb, float lo, float hi) {
    fltest::RefTensor t{{1, rgb.rows, rgb.cols, 3}, {}};
    for (int y = 0; y < rgb.rows; ++y)
        for (int x = 0; x < rgb.cols; ++x)
            for (int c = 0; c < 3; ++c) t.data.push_back(lo + (hi - lo) * rgb.at<cv::Vec3b>(y, x)[c] / 255.f);
    return t;
}

// Landmarks are in pixels of the 192 crop, boxes in pixels of the 128 input, scores are logits reaching a
// few hundred. Float rounding grows with the values, and differs with the instructions oneDNN picks for
// the processor: each output must be within this fraction of its largest reference value (at least 1, so
// that an output of small values is not held to a bound below its rounding).
constexpr float kRelativeTolerance = 1e-5f;

void expectSameOutputs(const TfliteModel& model, const fltest::RefTensor& input) {
    std::string error;
    auto net = Network::build(model, &error);
    ASSERT_TRUE(net) << error;
    EXPECT_GT(net->primitiveCount(), 0);
    EXPECT_GT(net->hostOperatorCount(), 0);
    ASSERT_EQ(net->inputShape(), input.shape);
    std::copy(input.data.begin(), input.data.end(), net->input());
    ASSERT_TRUE(net->run(&error)) << error;
    auto expected = fltest::runReference(model, input);
    ASSERT_EQ(static_cast<std::size_t>(net->outputCount()), expected.size());
    for (std::size_t o = 0; o < expected.size(); ++o) {
        ASSERT_EQ(net->outputShape(int(o)), expected[o].shape) << net->outputName(int(o));
        const float* actual = net->output(int(o));
        float scale = 0, worst = 0;
        for (std::size_t k = 0; k < expected[o].data.size(); ++k) {
            scale = std::max(scale, std::fabs(expected[o].data[k]));
            const float diff = std::fabs(actual[k] - expected[o].data[k]);
            worst = std::isnan(diff) ? INFINITY : std::max(worst, diff);
        }
        const float bound = kRelativeTolerance * std::max(scale, 1.f);
        EXPECT_LE(worst, bound) << net->outputName(int(o)) << ": largest difference " << worst
                                << " against values up to " << scale;
        std::printf("%-24s max |diff| %.3g (values up to %.3g, relative %.3g, %.0f%% of the bound)\n",
                    net->outputName(int(o)).c_str(), worst, scale, worst / std::max(scale, 1.f),
                    100 * worst / bound);
    }
}

class NetworkReference : public testing::Test {
protected:
    void SetUp() override {
        models_ = loadModels();
        ASSERT_TRUE(models_.detector && models_.landmarks) << "face_landmarker.task missing (run scripts/setup)";
        face_ = cv::imread(fltest::mediaPath("grace_hopper.jpg"));
        ASSERT_FALSE(face_.empty());
        cv::cvtColor(face_, face_, cv::COLOR_BGR2RGB);
    }
    cv::Mat noise(int size) {
        cv::Mat m(size, size, CV_8UC3);
        cv::randu(m, 0, 256);
        return m;
    }
    Models models_;
    cv::Mat face_;
};

TEST_F(NetworkReference, DetectorMatchesOnFaceAndNoise) {
    cv::Mat small;
    cv::resize(face_, small, {128, 128}, 0, 0, cv::INTER_AREA);
    expectSameOutputs(*models_.detector, nhwc(small, -1, 1));
    expectSameOutputs(*models_.detector, nhwc(noise(128), -1, 1));
}

TEST_F(NetworkReference, MeshWithAttentionMatchesOnFaceAndNoise) {
    // The face crop as the pipeline makes it: around the face, a little wider than the face box.
    cv::Mat crop;
    cv::resize(face_(cv::Rect(150, 120, 240, 240)), crop, {192, 192}, 0, 0, cv::INTER_AREA);
    expectSameOutputs(*models_.landmarks, nhwc(crop, 0, 1));
    expectSameOutputs(*models_.landmarks, nhwc(noise(192), 0, 1));
}

TEST_F(NetworkReference, ARunDependsOnItsOwnInputOnly) {
    // Tensors share memory once they are dead, and some results are added onto their shortcut in place:
    // nothing of one run may leak into the next. A crop, then noise, then the crop again: the second
    // crop's outputs are the first's, bit for bit.
    std::string error;
    auto net = Network::build(*models_.landmarks, &error);
    ASSERT_TRUE(net) << error;
    cv::Mat crop;
    cv::resize(face_(cv::Rect(150, 120, 240, 240)), crop, {192, 192}, 0, 0, cv::INTER_AREA);
    auto outputsFor = [&](const fltest::RefTensor& input) {
        std::copy(input.data.begin(), input.data.end(), net->input());
        EXPECT_TRUE(net->run(&error)) << error;
        std::vector<std::vector<float>> all;
        for (int o = 0; o < net->outputCount(); ++o) {
            std::size_t n = 1;
            for (int d : net->outputShape(o)) n *= static_cast<std::size_t>(d);
            all.emplace_back(net->output(o), net->output(o) + n);
        }
        return all;
    };
    const auto first = outputsFor(nhwc(crop, 0, 1));
    const auto other = outputsFor(nhwc(noise(192), 0, 1));
    EXPECT_NE(other, first);
    EXPECT_EQ(outputsFor(nhwc(crop, 0, 1)), first);
}

TEST(ModelFile, HalfFloatsExpandExactly) {
    // The detector's and the mesh's weights are fp16 behind DEQUANTIZE; both the networks and the
    // reference read them through this expansion, so it is checked on its own.
    struct Case {
        std::uint16_t bits;
        float value;
    } cases[] = {{0x3C00, 1.f},           {0xC000, -2.f},        {0x7BFF, 65504.f},
                 {0x3555, 0.33325195f},   {0x0001, 5.9604645e-8f}, {0x03FF, 6.0975552e-5f},
                 {0x0400, 6.1035156e-5f}, {0x0000, 0.f},        {0x7C00, INFINITY}};
    for (const Case& c : cases) EXPECT_EQ(halfToFloat(c.bits), c.value) << std::hex << c.bits;
    EXPECT_TRUE(std::signbit(halfToFloat(0x8000)));
    EXPECT_TRUE(std::isnan(halfToFloat(0x7E00)));
}

TEST(FaceDetector, AnchorsAndDecodingFindTheFaceBox) {
    // Stage check of detector post-processing: the box must contain both eyes and the mouth, and the
    // eye keypoints must be in the eyes (positions placed by hand in grace_hopper.jpg, 512x600).
    std::string error;
    FaceMeshEngine::OpenError kind;
    auto engine = FaceMeshEngine::create(fltest::bundlePath(), nullptr, &kind, &error);
    ASSERT_TRUE(engine) << error;
    cv::Mat bgr = cv::imread(fltest::mediaPath("grace_hopper.jpg")), rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    auto detections = engine->detectFaces(rgba, 0.5f);
    ASSERT_EQ(detections.size(), 1u);
    const Detection& d = detections[0];
    EXPECT_GT(d.score, 0.8f);
    auto near = [&](float nx, float ny, float px, float py) { return std::hypot(nx * 512 - px, ny * 600 - py) < 15; };
    EXPECT_TRUE(near(d.keypoints[0], d.keypoints[1], 220, 186)) << d.keypoints[0] * 512 << "," << d.keypoints[1] * 600;
    EXPECT_TRUE(near(d.keypoints[2], d.keypoints[3], 305, 186)) << d.keypoints[2] * 512 << "," << d.keypoints[3] * 600;
    EXPECT_LT((d.cx - d.w / 2) * 512, 220);
    EXPECT_GT((d.cx + d.w / 2) * 512, 305);
    EXPECT_LT((d.cy - d.h / 2) * 600, 186);
    EXPECT_GT((d.cy + d.h / 2) * 600, 276);
    const FaceRegion r = engine->regionFor(d, 512, 600);
    EXPECT_NEAR(r.rotation, 0.f, 0.1f); // a level face
}

TEST(FaceMeshEngine, SecondEngineOnTheSameFrameTakesTheFirstRunsFaces) {
    std::string error;
    auto lips = FaceMeshEngine::create(fltest::bundlePath(), nullptr, nullptr, &error);
    auto blinks = FaceMeshEngine::create(fltest::bundlePath(), nullptr, nullptr, &error);
    ASSERT_TRUE(lips && blinks) << error;
    cv::Mat bgr = cv::imread(fltest::mediaPath("grace_hopper.jpg")), rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    auto detect = [&](FaceMeshEngine& engine, const cv::Mat& image, int maxFaces = 1) {
        return engine.detect(image.ptr<std::uint8_t>(), image.cols, image.rows, maxFaces, 0.5f, 0.5f);
    };
    auto samePoints = [](const std::vector<MeshFace>& a, const std::vector<MeshFace>& b) {
        return a.size() == b.size() && (a.empty() || a[0].points == b[0].points);
    };

    const auto first = detect(*lips, rgba);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(lips->lastWasShared());
    const auto second = detect(*blinks, rgba);
    EXPECT_TRUE(blinks->lastWasShared());
    EXPECT_TRUE(samePoints(first, second));

    // Taken once only, never by the engine that ran, and only for equal pixels and settings.
    detect(*blinks, rgba);
    EXPECT_FALSE(blinks->lastWasShared());
    EXPECT_TRUE(samePoints(detect(*blinks, rgba), first));
    EXPECT_FALSE(blinks->lastWasShared());
    detect(*lips, rgba, 2);
    EXPECT_FALSE(lips->lastWasShared());
    cv::Mat changed = rgba.clone();
    changed.at<cv::Vec4b>(300, 256)[0] ^= 1;
    detect(*lips, rgba);
    detect(*blinks, changed);
    EXPECT_FALSE(blinks->lastWasShared());
}

TEST(FaceMeshEngine, AnEngineAloneKeepsNoCopyOfItsFrames) {
    // With no other engine on these networks nobody can ask for the frame again, so it is not copied; from
    // the moment a second engine exists, runs are kept for it.
    std::string error;
    auto alone = FaceMeshEngine::create(fltest::bundlePath(), nullptr, nullptr, &error);
    ASSERT_TRUE(alone) << error;
    cv::Mat bgr = cv::imread(fltest::mediaPath("grace_hopper.jpg")), rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    auto detect = [&](FaceMeshEngine& engine) {
        return engine.detect(rgba.ptr<std::uint8_t>(), rgba.cols, rgba.rows, 1, 0.5f, 0.5f);
    };
    const auto first = detect(*alone);
    ASSERT_EQ(first.size(), 1u);
    auto later = FaceMeshEngine::create(fltest::bundlePath(), nullptr, nullptr, &error);
    ASSERT_TRUE(later) << error;
    EXPECT_EQ(detect(*later).size(), 1u);
    EXPECT_FALSE(later->lastWasShared());
    const auto taken = detect(*alone);
    EXPECT_TRUE(alone->lastWasShared());
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].points, first[0].points);
}

TEST(FaceMeshEngine, EnginesOfOneBundleShareTheirNetworksAndRunSafelyOnTwoThreads) {
    // The networks (most of the memory) are built once per bundle; two engines on two threads then take
    // turns with them, so each still gets exactly its own frame's faces.
    std::string error;
    auto first = FaceMeshEngine::create(fltest::bundlePath(), nullptr, nullptr, &error);
    auto second = FaceMeshEngine::create(fltest::bundlePath(), nullptr, nullptr, &error);
    ASSERT_TRUE(first && second) << error;
    auto load = [](const char* name) {
        cv::Mat bgr = cv::imread(fltest::mediaPath(name)), rgba;
        cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
        return rgba;
    };
    const cv::Mat grace = load("grace_hopper.jpg"), astronaut = load("astronaut.png");
    ASSERT_FALSE(grace.empty() || astronaut.empty());
    auto pointsOf = [](FaceMeshEngine& engine, const cv::Mat& image) {
        auto faces = engine.detect(image.ptr<std::uint8_t>(), image.cols, image.rows, 1, 0.5f, 0.5f);
        return faces.empty() ? std::vector<std::array<float, 3>>{} : faces[0].points;
    };
    const auto gracePoints = pointsOf(*first, grace), astronautPoints = pointsOf(*second, astronaut);
    ASSERT_FALSE(gracePoints.empty() || astronautPoints.empty());
    std::atomic<int> wrong = 0;
    auto work = [&](FaceMeshEngine& engine, const cv::Mat& image, const std::vector<std::array<float, 3>>& expected) {
        for (int i = 0; i < 15; ++i)
            if (pointsOf(engine, image) != expected) ++wrong;
    };
    std::thread a(work, std::ref(*first), std::cref(grace), std::cref(gracePoints));
    std::thread b(work, std::ref(*second), std::cref(astronaut), std::cref(astronautPoints));
    a.join();
    b.join();
    EXPECT_EQ(wrong, 0);
}

// astronaut.png turned counter-clockwise about its centre, on black; `whole` enlarges the frame to keep all
// of the photo, otherwise the corners are cut off.
cv::Mat turnedAstronaut(double degrees, bool whole) {
    cv::Mat bgr = cv::imread(fltest::mediaPath("astronaut.png")), rgba, turned;
    if (bgr.empty()) return {};
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(rgba.cols / 2.f, rgba.rows / 2.f), degrees, 1.0);
    cv::Size size = rgba.size();
    if (whole) {
        const cv::Rect2f box = cv::RotatedRect(cv::Point2f(), cv::Size2f(rgba.size()), float(degrees)).boundingRect2f();
        m.at<double>(0, 2) += box.width / 2.0 - rgba.cols / 2.0;
        m.at<double>(1, 2) += box.height / 2.0 - rgba.rows / 2.0;
        size = box.size();
    }
    cv::warpAffine(rgba, turned, m, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 255));
    return turned;
}

struct TurnedFace {
    double degrees;
    bool whole;
};

void PrintTo(const TurnedFace& t, std::ostream* os) { *os << t.degrees << (t.whole ? " degrees, whole" : " degrees"); }

class BestDetectionOnly : public testing::TestWithParam<TurnedFace> {};

// With one face asked for, only the best detection goes to the mesh. When the mesh rejects it, the frame
// has no face: a weaker detection is no stand-in, since what the mesh accepts there lies far from the eyes.
TEST_P(BestDetectionOnly, AMeshRejectingTheBestDetectionLeavesTheFrameWithoutAFace) {
    std::string error;
    auto engine = FaceMeshEngine::create(fltest::bundlePath(), nullptr, nullptr, &error);
    ASSERT_TRUE(engine) << error;
    const cv::Mat image = turnedAstronaut(GetParam().degrees, GetParam().whole);
    ASSERT_FALSE(image.empty()) << "astronaut.png missing (run scripts/setup)";

    // The premise: the best detection is rejected and a weaker one would be accepted.
    const auto detections = engine->detectFaces(image, 0.5f);
    ASSERT_GE(detections.size(), 2u);
    EXPECT_FALSE(engine->meshFor(image, engine->regionFor(detections[0], image.cols, image.rows), 0.5f));
    bool weakerAccepted = false;
    for (std::size_t i = 1; i < detections.size(); ++i)
        weakerAccepted = weakerAccepted || engine->meshFor(image, engine->regionFor(detections[i], image.cols, image.rows), 0.5f);
    ASSERT_TRUE(weakerAccepted);

    EXPECT_EQ(engine->detect(image.ptr<std::uint8_t>(), image.cols, image.rows, 1, 0.5f, 0.5f).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Astronaut, BestDetectionOnly,
                         testing::Values(TurnedFace{125, true}, TurnedFace{175, false}),
                         [](const auto& p) { return std::to_string(int(p.param.degrees)) + (p.param.whole ? "Whole" : "Cut"); });

} // namespace
