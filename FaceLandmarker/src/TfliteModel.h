// Read-only view of one TensorFlow Lite model file, checked before use: the flatbuffer is verified, the
// single subgraph's tensors, buffers and operators are range-checked, and constant tensors are available
// as float data (fp16 weights behind DEQUANTIZE are expanded).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tflm {
struct Model;
struct SubGraph;
struct Operator;
} // namespace tflm

namespace facelandmarker {

enum class BuiltinOp : int {
    Add = 0,
    Concatenation = 2,
    Conv2D = 3,
    DepthwiseConv2D = 4,
    Dequantize = 6,
    MaxPool2D = 17,
    Mul = 18,
    Relu = 19,
    Reshape = 22,
    Custom = 32,
    Pad = 34,
    StridedSlice = 45,
    Prelu = 54,
};

// IEEE 754 half precision to float, subnormals and infinities included.
float halfToFloat(std::uint16_t half);

struct TensorInfo {
    std::string name;
    std::vector<int> shape;
    int type = 0; // 0 float32, 1 float16, 2 int32
};

class TfliteModel {
public:
    // Copies the bytes; on failure returns none and says why in *error.
    static std::optional<TfliteModel> load(std::vector<std::uint8_t> bytes, std::string* error);

    const tflm::Model* model() const;
    const tflm::SubGraph* graph() const;
    int operatorCount() const;
    const tflm::Operator* op(int index) const;
    int opCode(int index) const;            // builtin operator number
    int opVersion(int index) const;
    std::string customName(int index) const; // empty for builtins
    std::vector<int> opInputs(int index) const;
    std::vector<int> opOutputs(int index) const;

    int tensorCount() const;
    TensorInfo tensor(int index) const;
    std::vector<int> graphInputs() const;
    std::vector<int> graphOutputs() const;

    // Constant data of a tensor as floats: a float32 buffer, an int32 buffer converted, or the expanded
    // output of a DEQUANTIZE of fp16 data. None for tensors computed at run time.
    const std::vector<float>* constant(int tensorIndex) const;
    // The same, shared: a network keeps the floats it was built from without copying them.
    std::shared_ptr<const std::vector<float>> sharedConstant(int tensorIndex) const;
    // Raw int32 constants (shapes, paddings, slice bounds).
    std::optional<std::vector<int>> intConstant(int tensorIndex) const;

private:
    std::vector<std::uint8_t> bytes_;
    std::map<int, std::shared_ptr<const std::vector<float>>> constants_;
    bool prepare(std::string* error);
};

} // namespace facelandmarker
