// Damaged model files must be refused or built, never crash: bytes of the real models are overwritten at
// random (fixed seed) and each copy goes through loading, network building and one run. Shapes that
// disagree with their operators are the dangerous damage (buffers are sized from the file), so those are
// also made on purpose.
#include "Bundle.h"
#include "Network.h"
#include "TfliteModel.h"
#include "facelandmarker/TestSupport.h"
#include "tflite_subset_generated.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace facelandmarker;

BundleFiles realModels() {
    BundleError kind;
    std::string error;
    auto files = readBundle(fltest::bundlePath(), nullptr, &kind, &error);
    if (!files) ADD_FAILURE() << error << " (run scripts/setup)";
    return files ? std::move(*files) : BundleFiles{};
}

// Loads, builds and runs once; true when the model ran, false when it was refused with a reason.
bool loadsAndRuns(const std::vector<std::uint8_t>& bytes) {
    std::string error;
    auto model = TfliteModel::load(bytes, &error);
    auto net = model ? Network::build(*model, &error) : nullptr;
    if (!net) {
        EXPECT_FALSE(error.empty());
        return false;
    }
    std::size_t inputs = 1;
    for (int d : net->inputShape()) inputs *= static_cast<std::size_t>(d);
    std::fill_n(net->input(), inputs, 0.5f);
    return net->run(&error);
}

TEST(ModelFuzz, DamagedModelsAreRefusedOrRunButNeverCrash) {
    const BundleFiles files = realModels();
    ASSERT_FALSE(files.detector.empty());
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>* bytes;
        int trials;
    } cases[] = {{"detector", &files.detector, 120}, {"mesh", &files.landmarks, 40}};
    std::mt19937 random(20220708);
    for (const Case& c : cases) {
        int refused = 0, ran = 0;
        for (int trial = 0; trial < c.trials; ++trial) {
            std::vector<std::uint8_t> bytes = *c.bytes;
            for (int k = 0; k < 4; ++k) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
            (loadsAndRuns(bytes) ? ran : refused)++;
        }
        EXPECT_GT(refused, 0) << c.name;
        EXPECT_GT(ran, 0) << c.name; // most bytes are weights
    }
}

TEST(ModelFuzz, ShapesThatDisagreeWithTheirOperatorsAreRefused) {
    const BundleFiles files = realModels();
    ASSERT_FALSE(files.detector.empty());
    ASSERT_TRUE(loadsAndRuns(files.detector));
    // The declared shape of a tensor, by name, with one dimension changed.
    auto withShape = [&](const std::string& tensor, int dimension, int value) {
        std::vector<std::uint8_t> bytes = files.detector;
        const tflm::SubGraph* graph = tflm::GetModel(bytes.data())->subgraphs()->Get(0);
        for (const tflm::Tensor* t : *graph->tensors()) {
            if (!t->name() || t->name()->str() != tensor) continue;
            const auto offset = reinterpret_cast<const std::uint8_t*>(t->shape()->data()) - bytes.data();
            std::int32_t v = value;
            std::memcpy(bytes.data() + offset + 4 * dimension, &v, 4);
            return bytes;
        }
        ADD_FAILURE() << "no tensor " << tensor;
        return bytes;
    };
    struct Case {
        const char* tensor;
        int dimension, value;
        const char* reason;
    } cases[] = {
        {"conv2d", 1, 65, "declares"},              // convolution output taller than its input allows
        {"conv2d", 3, 25, "declares"},              // more channels than the kernel makes
        {"depthwise_conv2d", 2, 128, "declares"},   // wider
        {"max_pooling2d", 1, 33, "declares"},       // pooling output too tall
        {"channel_padding", 3, 32, "declares"},     // more channels than padded
        {"add__xeno_compat__1", 3, 48, "declares"}, // sum larger than its operands
        {"activation", 2, 80, "declares"},          // activation output larger than its input
        {"classificators", 1, 900, "declares"},     // concatenation longer than its parts
        {"reshape", 1, 1024, "element count"},      // reshape that changes the element count
    };
    for (const Case& c : cases) {
        std::string error;
        auto model = TfliteModel::load(withShape(c.tensor, c.dimension, c.value), &error);
        ASSERT_TRUE(model) << c.tensor << ": " << error;
        EXPECT_EQ(Network::build(*model, &error), nullptr) << c.tensor;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.tensor << ": " << error;
    }
}

} // namespace
