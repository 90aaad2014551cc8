// Damaged model files must be refused or built, never crash: bytes of the real detector are overwritten
// at random (fixed seed) and each copy goes through loading, network building and one run.
#include "Bundle.h"
#include "NetBuilder.h"
#include "TfliteModel.h"
#include "facelandmarker/TestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace facelandmarker;

TEST(ModelFuzz, DamagedDetectorIsRefusedOrRunsButNeverCrashes) {
    BundleError kind;
    std::string error;
    auto files = readBundle(fltest::bundlePath(), nullptr, &kind, &error);
    ASSERT_TRUE(files) << error << " (run scripts/setup)";
    std::mt19937 random(20220708);
    int refused = 0, built = 0;
    for (int trial = 0; trial < 120; ++trial) {
        std::vector<std::uint8_t> bytes = files->detector;
        for (int k = 0; k < 4; ++k) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        auto model = TfliteModel::load(bytes, &error);
        auto net = model ? buildNet(*model, &error) : std::nullopt;
        if (!net) {
            EXPECT_FALSE(error.empty());
            ++refused;
            continue;
        }
        try {
            int dims[] = {1, 3, net->inputShape[1], net->inputShape[2]};
            net->run(cv::Mat(4, dims, CV_32F, cv::Scalar(0)));
            ++built;
        } catch (const cv::Exception&) {
            ++refused; // the engine turns this into a refusal of Create
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(built, 0); // most bytes are weights
}

} // namespace
