// A plain NHWC interpreter of the model files, written straight from the operators' definitions with
// no OpenCV and no oneDNN: the reference that the networks are compared with.
#pragma once

#include "TfliteModel.h"

#include <vector>

namespace fltest {

struct RefTensor {
    std::vector<int> shape;
    std::vector<float> data;
};

// Runs the model on an NHWC input; returns the graph outputs in order.
std::vector<RefTensor> runReference(const facelandmarker::TfliteModel& model, const RefTensor& input);

} // namespace fltest
