// Runs a checked TensorFlow Lite model on XNNPACK, on the calling thread (no thread pool). The graph is
// split as TFLite's own XNNPACK delegate splits one: the operators XNNPACK has become XNNPACK runtimes, and
// those this XNNPACK lacks (concatenation, strided slice, the face mesh's custom operators, and small
// steps on their results) run here between them, on NHWC float buffers. Every operator's output shape is
// worked out from its inputs and must equal the shape the file declares, so that buffers sized from the
// file can never be overrun whatever a damaged file says.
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

    // How the graph was split: XNNPACK runtimes, and operators run by this class between them.
    int runtimeCount() const;
    int hostOperatorCount() const;

private:
    struct State;
    explicit Network(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    friend class NetworkBuilder;
};

} // namespace facelandmarker
