#include "Network.h"

#include "CustomOperators.h"
#include "tflite_subset_generated.h"

#include <flatbuffers/flexbuffers.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <tuple>

namespace facelandmarker {

namespace {

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// All computed tensors of one model together; the face models need about a tenth of this.
constexpr std::size_t kMaxComputedElements = std::size_t{1} << 25;
constexpr std::size_t kSpareFloats = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);
static_assert(TfliteModel::kSpareFloats >= kSpareFloats, "constants need XNNPACK's spare bytes");
constexpr float kInfinity = std::numeric_limits<float>::infinity();

std::size_t elementsOf(const std::vector<int>& shape) {
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

std::string describe(const std::vector<int>& shape) {
    std::string s;
    for (int d : shape) s += (s.empty() ? "" : "x") + std::to_string(d);
    return s.empty() ? "a scalar" : s;
}

bool xnnpackReady() {
    static const bool ready = xnn_initialize(nullptr) == xnn_status_success;
    return ready;
}

enum class Kind {
    Conv,
    Depthwise,
    MaxPool,
    Add,
    Mul,
    Relu,
    Prelu,
    Pad,
    Reshape,
    Concat,
    Copy, // a strided slice that keeps the whole tensor
    LandmarksToMatrix,
    TransformTensor,
    TransformLandmarks,
};

struct Node {
    Kind kind = Kind::Copy;
    std::string name;
    std::vector<int> inputs; // computed tensors read, in operator order
    int output = -1;
    bool onXnnpack = false;
    int level = 0;
    // Convolutions and pooling.
    int kernelH = 0, kernelW = 0, strideH = 1, strideW = 1, dilationH = 1, dilationW = 1, multiplier = 1;
    int padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
    int weights = -1, bias = -1;
    float outMin = -kInfinity, outMax = kInfinity;
    int constant = -1; // MUL's constant operand, PRELU's slopes
    std::vector<std::size_t> padBefore, padAfter;
    int axis = 0;
    MatrixFromLandmarksParams matrix;
    int outWidth = 0, outHeight = 0;
};

std::pair<float, float> activationRange(int fused) {
    switch (fused) {
    case tflm::ActivationFunctionType_NONE: return {-kInfinity, kInfinity};
    case tflm::ActivationFunctionType_RELU: return {0.f, kInfinity};
    case tflm::ActivationFunctionType_RELU_N1_TO_1: return {-1.f, 1.f};
    case tflm::ActivationFunctionType_RELU6: return {0.f, 6.f};
    default: throw Refused("fused activation " + std::to_string(fused) + " is not supported");
    }
}

// Output size and padding of one spatial axis of a convolution or pooling window, as TFLite defines them.
struct Window {
    int out = 0, before = 0, after = 0;
};
Window window(int in, int kernel, int stride, int dilation, int padding) {
    if (kernel < 1 || stride < 1 || dilation < 1 || stride > 65536 || dilation > 65536)
        throw Refused("window of kernel " + std::to_string(kernel) + ", stride " + std::to_string(stride) +
                      ", dilation " + std::to_string(dilation) + " is out of range");
    const long long effective = static_cast<long long>(kernel - 1) * dilation + 1;
    Window w;
    if (padding == tflm::Padding_SAME) {
        w.out = static_cast<int>((in + stride - 1) / stride);
        const long long total = std::max(0LL, static_cast<long long>(w.out - 1) * stride + effective - in);
        if (total > 65536) throw Refused("padding out of range");
        w.before = static_cast<int>(total / 2);
        w.after = static_cast<int>(total - total / 2);
    } else if (padding == tflm::Padding_VALID) {
        if (effective > in) throw Refused("window larger than its input");
        w.out = static_cast<int>((in - effective) / stride + 1);
    } else {
        throw Refused("unknown padding " + std::to_string(padding));
    }
    return w;
}

} // namespace

struct Network::State {
    struct Stage {
        xnn_runtime_t runtime = nullptr;
        std::vector<std::function<void()>> hostOperators;
    };
    std::map<int, std::vector<float>> buffers; // tensors read or written outside a single runtime
    // Static data, read by XNNPACK as long as its runtimes live: the model's own floats, shared.
    std::vector<std::shared_ptr<const std::vector<float>>> constants;
    std::vector<Stage> stages;
    int inputTensor = -1;
    std::vector<int> inputShape;
    std::vector<int> outputTensors;
    std::vector<std::vector<int>> outputShapes;
    std::vector<std::string> outputNames;
    int hostOperatorCount = 0;

    ~State() {
        for (Stage& s : stages)
            if (s.runtime) xnn_delete_runtime(s.runtime);
    }
};

class NetworkBuilder {
public:
    explicit NetworkBuilder(const TfliteModel& model) : m_(model), state_(new Network::State) {}

    std::unique_ptr<Network> build() {
        if (!xnnpackReady()) throw Refused("XNNPACK cannot run on this processor");
        const auto inputs = m_.graphInputs();
        if (inputs.size() != 1) throw Refused("model must have one input");
        const int input = inputs[0];
        if (m_.constant(input)) throw Refused("model input is a constant");
        requireFloat(input);
        shapes_[input] = m_.tensor(input).shape;
        if (shapes_[input].empty()) throw Refused("model input has no shape");
        computed_ = elementsOf(shapes_[input]);
        state_->inputTensor = input;
        state_->inputShape = shapes_[input];

        for (int i = 0; i < m_.operatorCount(); ++i) addOperator(i);
        for (int t : m_.graphOutputs()) {
            if (!shapes_.count(t)) throw Refused("output '" + m_.tensor(t).name + "' is never computed");
            state_->outputTensors.push_back(t);
            state_->outputShapes.push_back(shapes_[t]);
            state_->outputNames.push_back(m_.tensor(t).name);
        }
        assignLevels();
        allocateBuffers();
        for (int level = 0; level <= maxLevel_; ++level) buildStage(level);
        return std::unique_ptr<Network>(new Network(std::move(state_)));
    }

private:
    const TfliteModel& m_;
    std::unique_ptr<Network::State> state_;
    std::map<int, std::vector<int>> shapes_; // computed tensors and the model input
    std::map<int, int> producer_;            // computed tensor -> node
    std::vector<Node> nodes_;
    std::map<int, const float*> ownedConstants_;
    std::size_t computed_ = 0;
    int maxLevel_ = 0;

    void requireFloat(int t) const {
        if (m_.tensor(t).type != tflm::TensorType_FLOAT32)
            throw Refused("tensor '" + m_.tensor(t).name + "' is not float32");
    }

    // The static data of a constant tensor, kept alive by the network (with XNNPACK's spare bytes).
    const float* ownConstant(int t) {
        auto it = ownedConstants_.find(t);
        if (it != ownedConstants_.end()) return it->second;
        state_->constants.push_back(m_.sharedConstant(t));
        return ownedConstants_[t] = state_->constants.back()->data();
    }

    bool producedByHost(int t) const {
        auto it = producer_.find(t);
        return it != producer_.end() && !nodes_[it->second].onXnnpack;
    }

    void addOperator(int index) {
        const int code = m_.opCode(index);
        const auto inputs = m_.opInputs(index);
        const auto outputs = m_.opOutputs(index);
        const tflm::Operator* op = m_.op(index);
        if (code == static_cast<int>(BuiltinOp::Dequantize)) {
            if (outputs.size() != 1 || !m_.constant(outputs[0]))
                throw Refused("DEQUANTIZE of run-time data is not supported");
            return;
        }
        if (outputs.size() != 1) throw Refused("operators with several outputs are not supported");
        Node n;
        n.output = outputs[0];
        n.name = m_.tensor(n.output).name.empty() ? "#" + std::to_string(n.output) : m_.tensor(n.output).name;
        if (shapes_.count(n.output) || m_.constant(n.output))
            throw Refused("operator '" + n.name + "' overwrites a tensor");
        requireFloat(n.output);
        auto computedInput = [&](std::size_t k) {
            if (k >= inputs.size() || inputs[k] < 0) throw Refused("operator '" + n.name + "' lacks an input");
            const int t = inputs[k];
            if (!shapes_.count(t))
                throw Refused("operator '" + n.name + "' reads '" + m_.tensor(t).name + "' before it is computed");
            n.inputs.push_back(t);
            return t;
        };
        auto constantInput = [&](std::size_t k) {
            if (k >= inputs.size() || inputs[k] < 0) throw Refused("operator '" + n.name + "' lacks an input");
            const int t = inputs[k];
            if (!m_.constant(t) || m_.tensor(t).type == tflm::TensorType_INT32)
                throw Refused("operator '" + n.name + "' needs constant float data");
            return t;
        };
        std::vector<int> shape;

        switch (static_cast<BuiltinOp>(code)) {
        case BuiltinOp::Conv2D:
        case BuiltinOp::DepthwiseConv2D: {
            const bool depthwise = code == static_cast<int>(BuiltinOp::DepthwiseConv2D);
            n.kind = depthwise ? Kind::Depthwise : Kind::Conv;
            n.onXnnpack = true;
            const std::vector<int> in = shapes_[computedInput(0)];
            n.weights = constantInput(1);
            const std::vector<int> w = m_.tensor(n.weights).shape;
            if (in.size() != 4 || w.size() != 4) throw Refused("convolution '" + n.name + "' needs 4-D input and kernel");
            int padding, fused;
            if (depthwise) {
                auto o = op->builtin_options_as_DepthwiseConv2DOptions();
                if (!o) throw Refused("depthwise convolution without options");
                padding = o->padding(), n.strideW = o->stride_w(), n.strideH = o->stride_h();
                n.dilationW = o->dilation_w_factor(), n.dilationH = o->dilation_h_factor();
                fused = o->fused_activation_function();
            } else {
                auto o = op->builtin_options_as_Conv2DOptions();
                if (!o) throw Refused("convolution without options");
                padding = o->padding(), n.strideW = o->stride_w(), n.strideH = o->stride_h();
                n.dilationW = o->dilation_w_factor(), n.dilationH = o->dilation_h_factor();
                fused = o->fused_activation_function();
            }
            int outC;
            if (depthwise) {
                outC = w[3];
                if (w[0] != 1 || outC % in[3] != 0) throw Refused("depthwise kernel of '" + n.name + "' does not match its input");
                n.multiplier = outC / in[3];
            } else {
                outC = w[0];
                if (w[3] != in[3]) throw Refused("kernel of '" + n.name + "' does not match its input");
            }
            n.kernelH = w[1], n.kernelW = w[2];
            if (inputs.size() > 2 && inputs[2] >= 0) {
                n.bias = constantInput(2);
                if (elementsOf(m_.tensor(n.bias).shape) != static_cast<std::size_t>(outC))
                    throw Refused("bias of '" + n.name + "' does not match its kernel");
            }
            const Window y = window(in[1], n.kernelH, n.strideH, n.dilationH, padding);
            const Window x = window(in[2], n.kernelW, n.strideW, n.dilationW, padding);
            n.padTop = y.before, n.padBottom = y.after, n.padLeft = x.before, n.padRight = x.after;
            std::tie(n.outMin, n.outMax) = activationRange(fused);
            shape = {in[0], y.out, x.out, outC};
            break;
        }
        case BuiltinOp::MaxPool2D: {
            n.kind = Kind::MaxPool;
            n.onXnnpack = true;
            const std::vector<int> in = shapes_[computedInput(0)];
            auto o = op->builtin_options_as_Pool2DOptions();
            if (!o || in.size() != 4) throw Refused("malformed max pooling '" + n.name + "'");
            n.kernelH = o->filter_height(), n.kernelW = o->filter_width();
            n.strideH = o->stride_h(), n.strideW = o->stride_w();
            const Window y = window(in[1], n.kernelH, n.strideH, 1, o->padding());
            const Window x = window(in[2], n.kernelW, n.strideW, 1, o->padding());
            if (y.before || y.after || x.before || x.after) throw Refused("padded max pooling is not supported");
            std::tie(n.outMin, n.outMax) = activationRange(o->fused_activation_function());
            shape = {in[0], y.out, x.out, in[3]};
            break;
        }
        case BuiltinOp::Add: {
            n.kind = Kind::Add;
            n.onXnnpack = true;
            const std::vector<int> a = shapes_[computedInput(0)];
            if (shapes_[computedInput(1)] != a) throw Refused("ADD '" + n.name + "' needs two tensors of one shape");
            auto o = op->builtin_options_as_AddOptions();
            std::tie(n.outMin, n.outMax) = activationRange(o ? o->fused_activation_function() : 0);
            shape = a;
            break;
        }
        case BuiltinOp::Mul: {
            n.kind = Kind::Mul;
            const bool firstConstant = !inputs.empty() && inputs[0] >= 0 && m_.constant(inputs[0]);
            const int data = computedInput(firstConstant ? 1 : 0);
            n.constant = constantInput(firstConstant ? 0 : 1);
            const std::size_t k = m_.constant(n.constant)->size();
            if (k != 1 && m_.tensor(n.constant).shape != shapes_[data])
                throw Refused("MUL '" + n.name + "' by a constant of another shape");
            auto o = op->builtin_options_as_MulOptions();
            std::tie(n.outMin, n.outMax) = activationRange(o ? o->fused_activation_function() : 0);
            n.onXnnpack = !producedByHost(data);
            shape = shapes_[data];
            break;
        }
        case BuiltinOp::Relu:
            n.kind = Kind::Relu;
            n.onXnnpack = true;
            shape = shapes_[computedInput(0)];
            n.outMin = 0;
            break;
        case BuiltinOp::Prelu: {
            n.kind = Kind::Prelu;
            n.onXnnpack = true;
            shape = shapes_[computedInput(0)];
            n.constant = constantInput(1);
            const std::vector<int> slopes = m_.tensor(n.constant).shape;
            if (shape.size() != 4 || slopes.empty() || slopes.back() != shape[3] ||
                elementsOf(slopes) != static_cast<std::size_t>(shape[3]))
                throw Refused("PRELU '" + n.name + "' needs one slope per channel");
            break;
        }
        case BuiltinOp::Pad: {
            n.kind = Kind::Pad;
            n.onXnnpack = true;
            shape = shapes_[computedInput(0)];
            auto pads = inputs.size() > 1 && inputs[1] >= 0 ? m_.intConstant(inputs[1]) : std::nullopt;
            if (!pads || pads->size() != 2 * shape.size()) throw Refused("malformed PAD '" + n.name + "'");
            for (std::size_t d = 0; d < shape.size(); ++d) {
                const int before = (*pads)[2 * d], after = (*pads)[2 * d + 1];
                if (before < 0 || after < 0 || before > 65536 || after > 65536)
                    throw Refused("PAD '" + n.name + "' out of range");
                n.padBefore.push_back(static_cast<std::size_t>(before));
                n.padAfter.push_back(static_cast<std::size_t>(after));
                shape[d] += before + after;
            }
            break;
        }
        case BuiltinOp::Reshape: {
            n.kind = Kind::Reshape;
            const int x = computedInput(0);
            shape = m_.tensor(n.output).shape;
            if (elementsOf(shape) != elementsOf(shapes_[x])) throw Refused("RESHAPE '" + n.name + "' changes the element count");
            n.onXnnpack = !producedByHost(x);
            break;
        }
        case BuiltinOp::Concatenation: {
            n.kind = Kind::Concat;
            auto o = op->builtin_options_as_ConcatenationOptions();
            if (!o || inputs.empty()) throw Refused("malformed CONCATENATION '" + n.name + "'");
            for (std::size_t k = 0; k < inputs.size(); ++k) computedInput(k);
            shape = shapes_[n.inputs[0]];
            const int rank = static_cast<int>(shape.size());
            n.axis = o->axis() < 0 ? o->axis() + rank : o->axis();
            if (n.axis < 0 || n.axis >= rank) throw Refused("CONCATENATION '" + n.name + "' axis out of range");
            for (std::size_t k = 1; k < n.inputs.size(); ++k) {
                const std::vector<int>& part = shapes_[n.inputs[k]];
                bool fits = static_cast<int>(part.size()) == rank;
                for (int d = 0; fits && d < rank; ++d) fits = d == n.axis || part[d] == shape[d];
                if (!fits) throw Refused("CONCATENATION '" + n.name + "' of unequal shapes");
                shape[n.axis] += part[n.axis];
            }
            std::tie(n.outMin, n.outMax) = activationRange(o->fused_activation_function());
            break;
        }
        case BuiltinOp::StridedSlice: {
            n.kind = Kind::Copy;
            shape = shapes_[computedInput(0)];
            if (inputs.size() < 4) throw Refused("STRIDED_SLICE '" + n.name + "' lacks an input");
            auto begin = m_.intConstant(inputs[1]), end = m_.intConstant(inputs[2]), strides = m_.intConstant(inputs[3]);
            bool whole = begin && end && strides && begin->size() == shape.size() && end->size() == shape.size() &&
                         strides->size() == shape.size();
            for (std::size_t d = 0; whole && d < shape.size(); ++d)
                whole = (*begin)[d] == 0 && (*strides)[d] == 1 && (*end)[d] >= shape[d];
            if (!whole) throw Refused("only whole-tensor STRIDED_SLICE is supported");
            break;
        }
        case BuiltinOp::Custom:
            shape = addCustom(index, n, computedInput);
            break;
        default:
            throw Refused("operator " + std::to_string(code) + " ('" + n.name + "') is not supported");
        }

        if (shape != m_.tensor(n.output).shape)
            throw Refused("operator '" + n.name + "' makes " + describe(shape) + " where the model declares " +
                          describe(m_.tensor(n.output).shape));
        computed_ += elementsOf(shape);
        if (computed_ > kMaxComputedElements) throw Refused("the model's tensors are too large");
        shapes_[n.output] = shape;
        producer_[n.output] = static_cast<int>(nodes_.size());
        nodes_.push_back(std::move(n));
    }

    template <typename ComputedInput>
    std::vector<int> addCustom(int index, Node& n, ComputedInput computedInput) {
        const std::string custom = m_.customName(index);
        const tflm::Operator* op = m_.op(index);
        if (m_.opVersion(index) != 2) throw Refused("custom operator " + custom + " must be version 2");
        flexbuffers::Map options = flexbuffers::Map::EmptyMap();
        if (op->custom_options() && op->custom_options()->size() > 0) {
            const auto* data = op->custom_options()->data();
            const std::size_t size = op->custom_options()->size();
            if (!flexbuffers::VerifyBuffer(data, size)) throw Refused("corrupt options of " + custom);
            auto root = flexbuffers::GetRoot(data, size);
            if (!root.IsMap()) throw Refused("options of " + custom + " are not a map");
            options = root.AsMap();
        }
        auto intOption = [&](const char* key) {
            auto v = options[key];
            if (!v.IsInt() && !v.IsUInt()) throw Refused(custom + " lacks option " + key);
            return v.AsInt32();
        };
        auto floatOption = [&](const char* key) {
            auto v = options[key];
            if (!v.IsNumeric()) throw Refused(custom + " lacks option " + key);
            return v.AsFloat();
        };
        auto outputSize = [&] {
            n.outWidth = intOption("output_width"), n.outHeight = intOption("output_height");
            if (n.outWidth <= 0 || n.outHeight <= 0 || n.outWidth > 65536 || n.outHeight > 65536)
                throw Refused(custom + " output size out of range");
        };
        auto isMatrix = [&](int t) { return elementsOf(shapes_[t]) == 16; };

        if (custom == "Landmarks2TransformMatrix") {
            n.kind = Kind::LandmarksToMatrix;
            const std::vector<int> in = shapes_[computedInput(0)];
            if (in.size() != 3 || in[0] != 1 || in[2] != 3) throw Refused("Landmarks2TransformMatrix needs [1, N, 3]");
            auto subsetRef = options["subset_idxs"];
            if (!subsetRef.IsVector() && !subsetRef.IsTypedVector())
                throw Refused("Landmarks2TransformMatrix lacks subset_idxs");
            std::vector<int>& subset = n.matrix.subset;
            if (subsetRef.IsTypedVector()) {
                auto vec = subsetRef.AsTypedVector();
                for (std::size_t k = 0; k < vec.size(); ++k) subset.push_back(vec[k].AsInt32());
            } else {
                auto vec = subsetRef.AsVector();
                for (std::size_t k = 0; k < vec.size(); ++k) subset.push_back(vec[k].AsInt32());
            }
            n.matrix.leftIndex = intOption("left_rotation_idx");
            n.matrix.rightIndex = intOption("right_rotation_idx");
            auto inRange = [&](int i) { return i >= 0 && i < in[1]; };
            if (subset.empty() || !std::all_of(subset.begin(), subset.end(), inRange) || !inRange(n.matrix.leftIndex) ||
                !inRange(n.matrix.rightIndex))
                throw Refused("Landmarks2TransformMatrix index out of range");
            outputSize();
            n.matrix.outputWidth = n.outWidth, n.matrix.outputHeight = n.outHeight;
            n.matrix.scaleX = floatOption("scale_x"), n.matrix.scaleY = floatOption("scale_y");
            n.matrix.targetRotation =
                options["target_rotation_radians"].IsNumeric() ? floatOption("target_rotation_radians") : 0.f;
            if (!(n.matrix.scaleX > 0) || !(n.matrix.scaleY > 0)) throw Refused("Landmarks2TransformMatrix scale out of range");
            return {1, 4, 4};
        }
        if (custom == "TransformTensorBilinear") {
            n.kind = Kind::TransformTensor;
            const std::vector<int> in = shapes_[computedInput(0)];
            if (in.size() != 4 || in[0] != 1 || !isMatrix(computedInput(1)))
                throw Refused("TransformTensorBilinear needs a 1xHxWxC tensor and a matrix");
            outputSize();
            return {1, n.outHeight, n.outWidth, in[3]};
        }
        if (custom == "TransformLandmarks") {
            n.kind = Kind::TransformLandmarks;
            const std::vector<int> in = shapes_[computedInput(0)];
            if (in.size() != 3 || in[0] != 1 || in[2] != 2 || !isMatrix(computedInput(1)))
                throw Refused("TransformLandmarks needs [1, N, 2] points and a matrix");
            if (options["dimensions"].IsInt() && intOption("dimensions") != 2)
                throw Refused("TransformLandmarks needs 2-D points");
            return in;
        }
        throw Refused("custom operator '" + custom + "' is not supported");
    }

    // XNNPACK runtime k runs the XNNPACK nodes of level k; the host operators of level k run after it.
    // A host operator waits for the runtime of its inputs, and an XNNPACK node fed by a host operator goes
    // into the next runtime.
    void assignLevels() {
        for (Node& n : nodes_) {
            n.level = 0;
            for (int t : n.inputs) {
                auto it = producer_.find(t);
                if (it == producer_.end()) continue; // the model input
                const Node& p = nodes_[it->second];
                n.level = std::max(n.level, p.level + (n.onXnnpack && !p.onXnnpack ? 1 : 0));
            }
            maxLevel_ = std::max(maxLevel_, n.level);
        }
    }

    // Tensors that leave one runtime (or never are in one) get buffers of their own.
    void allocateBuffers() {
        std::vector<int> shared = {state_->inputTensor};
        shared.insert(shared.end(), state_->outputTensors.begin(), state_->outputTensors.end());
        for (const Node& n : nodes_) {
            if (!n.onXnnpack) {
                shared.push_back(n.output);
                shared.insert(shared.end(), n.inputs.begin(), n.inputs.end());
                continue;
            }
            for (int t : n.inputs) {
                auto it = producer_.find(t);
                if (it != producer_.end() && nodes_[it->second].onXnnpack && nodes_[it->second].level != n.level)
                    shared.push_back(t);
            }
        }
        for (int t : shared)
            if (!state_->buffers.count(t)) state_->buffers[t].assign(elementsOf(shapes_[t]) + kSpareFloats, 0.f);
    }

    static void check(xnn_status status, const std::string& what) {
        if (status != xnn_status_success)
            throw Refused("XNNPACK refused " + what + " (status " + std::to_string(static_cast<int>(status)) + ")");
    }

    void buildStage(int level) {
        Network::State::Stage& stage = state_->stages.emplace_back();
        xnn_subgraph_t graph = nullptr;
        check(xnn_create_subgraph(static_cast<std::uint32_t>(m_.tensorCount()), 0, &graph), "a subgraph");
        std::unique_ptr<xnn_subgraph, decltype(&xnn_delete_subgraph)> owner(graph, xnn_delete_subgraph);
        std::map<int, std::uint32_t> values;
        std::vector<xnn_external_value> externals;
        auto value = [&](int t) {
            auto it = values.find(t);
            if (it != values.end()) return it->second;
            std::uint32_t flags = 0;
            auto buffer = state_->buffers.find(t);
            if (buffer != state_->buffers.end()) {
                auto p = producer_.find(t);
                const bool madeHere = p != producer_.end() && nodes_[p->second].onXnnpack && nodes_[p->second].level == level;
                flags = madeHere ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : XNN_VALUE_FLAG_EXTERNAL_INPUT;
                externals.push_back({static_cast<std::uint32_t>(t), buffer->second.data()});
            }
            std::vector<std::size_t> dims(shapes_[t].begin(), shapes_[t].end());
            std::uint32_t id = 0;
            check(xnn_define_tensor_value(graph, xnn_datatype_fp32, dims.size(), dims.data(), nullptr,
                                          static_cast<std::uint32_t>(t), flags, &id),
                  "tensor '" + m_.tensor(t).name + "'");
            return values[t] = id;
        };
        auto staticValue = [&](int t, std::vector<std::size_t> dims) {
            std::uint32_t id = 0;
            check(xnn_define_tensor_value(graph, xnn_datatype_fp32, dims.size(), dims.data(), ownConstant(t),
                                          XNN_INVALID_VALUE_ID, 0, &id),
                  "constant '" + m_.tensor(t).name + "'");
            return id;
        };
        auto staticShape = [&](int t) {
            const std::vector<int>& s = m_.tensor(t).shape;
            return std::vector<std::size_t>(s.begin(), s.end());
        };
        auto biasValue = [&](const Node& n, std::size_t channels) {
            if (n.bias >= 0) return staticValue(n.bias, {channels});
            // No bias: XNNPACK is given zeros.
            state_->constants.push_back(std::make_shared<const std::vector<float>>(channels + kSpareFloats, 0.f));
            std::uint32_t id = 0;
            check(xnn_define_tensor_value(graph, xnn_datatype_fp32, 1, &channels, state_->constants.back()->data(),
                                          XNN_INVALID_VALUE_ID, 0, &id),
                  "a zero bias");
            return id;
        };

        int defined = 0;
        for (const Node& n : nodes_) {
            if (!n.onXnnpack || n.level != level) continue;
            ++defined;
            const std::string what = "operator '" + n.name + "'";
            const std::uint32_t out = value(n.output);
            switch (n.kind) {
            case Kind::Conv: {
                const std::vector<int>& in = shapes_[n.inputs[0]];
                const auto outC = static_cast<std::size_t>(shapes_[n.output][3]);
                check(xnn_define_convolution_2d(graph, n.padTop, n.padRight, n.padBottom, n.padLeft, n.kernelH, n.kernelW,
                                                n.strideH, n.strideW, n.dilationH, n.dilationW, 1,
                                                static_cast<std::size_t>(in[3]), outC, n.outMin, n.outMax,
                                                value(n.inputs[0]), staticValue(n.weights, staticShape(n.weights)),
                                                biasValue(n, outC), out, 0),
                      what);
                break;
            }
            case Kind::Depthwise: {
                const std::vector<int>& in = shapes_[n.inputs[0]];
                const auto outC = static_cast<std::size_t>(shapes_[n.output][3]);
                check(xnn_define_depthwise_convolution_2d(
                          graph, n.padTop, n.padRight, n.padBottom, n.padLeft, n.kernelH, n.kernelW, n.strideH, n.strideW,
                          n.dilationH, n.dilationW, n.multiplier, static_cast<std::size_t>(in[3]), n.outMin, n.outMax,
                          value(n.inputs[0]), staticValue(n.weights, staticShape(n.weights)), biasValue(n, outC), out, 0),
                      what);
                break;
            }
            case Kind::MaxPool:
                check(xnn_define_max_pooling_2d(graph, 0, 0, 0, 0, n.kernelH, n.kernelW, n.strideH, n.strideW, 1, 1,
                                                n.outMin, n.outMax, value(n.inputs[0]), out, 0),
                      what);
                break;
            case Kind::Add:
                check(xnn_define_add2(graph, n.outMin, n.outMax, value(n.inputs[0]), value(n.inputs[1]), out, 0), what);
                break;
            case Kind::Mul: {
                const std::size_t k = m_.constant(n.constant)->size();
                const std::uint32_t factor = staticValue(n.constant, k == 1 ? std::vector<std::size_t>{1} : staticShape(n.constant));
                check(xnn_define_multiply2(graph, n.outMin, n.outMax, value(n.inputs[0]), factor, out, 0), what);
                break;
            }
            case Kind::Relu:
                check(xnn_define_clamp(graph, n.outMin, n.outMax, value(n.inputs[0]), out, 0), what);
                break;
            case Kind::Prelu:
                check(xnn_define_prelu(graph, value(n.inputs[0]),
                                       staticValue(n.constant, {static_cast<std::size_t>(shapes_[n.output][3])}), out, 0),
                      what);
                break;
            case Kind::Pad:
                check(xnn_define_static_constant_pad(graph, n.padBefore.data(), n.padAfter.data(), 0.f,
                                                     value(n.inputs[0]), out, 0),
                      what);
                break;
            case Kind::Reshape: {
                std::vector<std::size_t> dims(shapes_[n.output].begin(), shapes_[n.output].end());
                check(xnn_define_static_reshape(graph, dims.size(), dims.data(), value(n.inputs[0]), out, 0), what);
                break;
            }
            default:
                throw Refused(what + " cannot run on XNNPACK");
            }
        }
        if (defined > 0) {
            check(xnn_create_runtime_v2(graph, nullptr, 0, &stage.runtime), "the network");
            check(xnn_setup_runtime(stage.runtime, externals.size(), externals.data()), "the network's buffers");
        }
        for (const Node& n : nodes_)
            if (!n.onXnnpack && n.level == level) stage.hostOperators.push_back(hostOperator(n));
    }

    float* buffer(int t) { return state_->buffers.at(t).data(); }

    std::function<void()> hostOperator(const Node& n) {
        ++state_->hostOperatorCount;
        float* out = buffer(n.output);
        const float* in = buffer(n.inputs[0]);
        const std::vector<int>& inShape = shapes_[n.inputs[0]];
        const std::size_t count = elementsOf(shapes_[n.output]);
        const float lo = n.outMin, hi = n.outMax;
        switch (n.kind) {
        case Kind::Reshape:
        case Kind::Copy:
            return [=] { std::memcpy(out, in, count * sizeof(float)); };
        case Kind::Mul: {
            const std::vector<float>& k = *m_.constant(n.constant);
            const float* factor = ownConstant(n.constant);
            const bool scalar = k.size() == 1;
            return [=] {
                for (std::size_t i = 0; i < count; ++i) out[i] = std::clamp(in[i] * factor[scalar ? 0 : i], lo, hi);
            };
        }
        case Kind::Concat: {
            std::size_t outer = 1;
            for (int d = 0; d < n.axis; ++d) outer *= static_cast<std::size_t>(inShape[d]);
            std::vector<std::pair<const float*, std::size_t>> parts; // data, elements per outer step
            for (int t : n.inputs) parts.emplace_back(buffer(t), elementsOf(shapes_[t]) / outer);
            return [=] {
                float* o = out;
                for (std::size_t r = 0; r < outer; ++r)
                    for (const auto& [data, chunk] : parts) {
                        for (std::size_t i = 0; i < chunk; ++i) o[i] = std::clamp(data[r * chunk + i], lo, hi);
                        o += chunk;
                    }
            };
        }
        case Kind::LandmarksToMatrix: {
            const MatrixFromLandmarksParams params = n.matrix;
            const int points = inShape[1];
            return [=] { matrixFromLandmarks(params, in, points, out); };
        }
        case Kind::TransformTensor: {
            const float* matrix = buffer(n.inputs[1]);
            const int h = inShape[1], w = inShape[2], c = inShape[3], oh = n.outHeight, ow = n.outWidth;
            return [=] { transformTensorBilinear(in, h, w, c, matrix, out, oh, ow); };
        }
        case Kind::TransformLandmarks: {
            const float* matrix = buffer(n.inputs[1]);
            const int points = inShape[1];
            return [=] { transformLandmarks(in, points, matrix, out); };
        }
        default:
            throw Refused("operator '" + n.name + "' has no host implementation");
        }
    }
};

std::unique_ptr<Network> Network::build(const TfliteModel& model, std::string* error) {
    try {
        return NetworkBuilder(model).build();
    } catch (const Refused& e) {
        if (error) *error = e.what();
    } catch (const std::bad_alloc&) {
        if (error) *error = "not enough memory for the model";
    }
    return nullptr;
}

Network::Network(std::unique_ptr<State> state) : state_(std::move(state)) {}
Network::~Network() = default;

const std::vector<int>& Network::inputShape() const { return state_->inputShape; }
float* Network::input() { return state_->buffers.at(state_->inputTensor).data(); }

bool Network::run(std::string* error) {
    for (State::Stage& stage : state_->stages) {
        if (stage.runtime) {
            const xnn_status status = xnn_invoke_runtime(stage.runtime);
            if (status != xnn_status_success) {
                if (error) *error = "XNNPACK failed to run (status " + std::to_string(static_cast<int>(status)) + ")";
                return false;
            }
        }
        for (const auto& op : stage.hostOperators) op();
    }
    return true;
}

int Network::outputCount() const { return static_cast<int>(state_->outputTensors.size()); }
const float* Network::output(int index) const { return state_->buffers.at(state_->outputTensors.at(index)).data(); }
const std::vector<int>& Network::outputShape(int index) const { return state_->outputShapes.at(index); }
const std::string& Network::outputName(int index) const { return state_->outputNames.at(index); }

int Network::runtimeCount() const {
    return static_cast<int>(std::count_if(state_->stages.begin(), state_->stages.end(),
                                          [](const State::Stage& s) { return s.runtime != nullptr; }));
}
int Network::hostOperatorCount() const { return state_->hostOperatorCount; }

} // namespace facelandmarker
