// Builds an OpenCV dnn network in memory from a checked TensorFlow Lite model. OpenCV keeps 4-D tensors
// as NCHW where the model describes NHWC, so weights, paddings, axes and reshapes are converted here; the
// face mesh's three custom operators run as custom layers (CustomLayers.h).
#pragma once

#include "TfliteModel.h"

#include <opencv2/dnn.hpp>

#include <optional>
#include <string>
#include <vector>

namespace facelandmarker {

struct BuiltNet {
    cv::dnn::Net net;
    std::string inputName;
    std::vector<int> inputShape;         // NHWC as in the model
    std::vector<std::string> outputNames; // layer names, in the model's output order
    std::vector<std::string> outputTensorNames;
    std::vector<std::vector<int>> outputShapes; // as in the model (NHWC for 4-D)

    // Runs the network on an NCHW float blob; outputs come back in the model's shapes and element order.
    std::vector<cv::Mat> run(const cv::Mat& nchwInput);
};

std::optional<BuiltNet> buildNet(const TfliteModel& model, std::string* error);

} // namespace facelandmarker
