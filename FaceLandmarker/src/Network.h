// Runs a checked TensorFlow Lite model on oneDNN, on the calling thread (no thread pool): one primitive per
// convolution, depthwise convolution, add, multiply, ReLU and padding of an image, and our own code for
// the rest (max pooling and PReLU, where oneDNN is slower, concatenation, strided slice, the face mesh's
// custom operators, reshapes and element-wise steps on tensors that are not images). Every operator's
// output shape is worked out from its inputs and must equal the shape the file declares, so that buffers
// sized from the file can never be overrun whatever a damaged file says.
#pragma once

#include "TfliteModel.h"

#include <memory>
#include <string>
#include <vector>

namespace facelandmarker {

class Network {
public:
    // None, with the reason in *error, for a model this engine cannot run.
    static std::unique_ptr<Network> build(const TfliteModel& model, std::string* error);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    const std::vector<int>& inputShape() const;
    // The model's input, NHWC float, filled by the caller before run().
    float* input();
    bool run(std::string* error = nullptr);

    int outputCount() const;
    const float* output(int index) const; // valid until the next run()
    const std::vector<int>& outputShape(int index) const;
    const std::string& outputName(int index) const;

    // How the operators run: as oneDNN primitives, or in this class's own code.
    int primitiveCount() const;
    int hostOperatorCount() const;

private:
    struct State;
    explicit Network(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    friend class NetworkBuilder;
};

} // namespace facelandmarker
