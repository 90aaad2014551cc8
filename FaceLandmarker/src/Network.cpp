/*
 * Compiles a checked TensorFlow Lite model into a fixed list of steps run on the CPU: oneDNN
 * primitives for convolutions, 4-D binary operations, ReLU and padding, and host loops
 * (HostOperators.h, CustomOperators.h) for the rest. NetworkBuilder reads the operators in model
 * order into Nodes, checking each output shape against the model, then fuseOperators folds pads,
 * activations and adds into neighbouring nodes, allocateTensors gives every computed tensor floats
 * shared with tensors whose lives do not overlap, and addStep turns each remaining node into a
 * Step bound to those fixed pointers. Network::State owns the engine, stream, steps, blocks and
 * constants; a caller writes through input(), calls run(), then reads output(i), all pointing into
 * that same memory.
 */
#include "Network.h"

#include "CustomOperators.h"
#include "HostOperators.h"
#include "OneDnnApi.h"
#include "tflite_subset_generated.h"

#include <flatbuffers/flexbuffers.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <new>
#include <stdexcept>
#include <tuple>

namespace facelandmarker {

namespace {

// Thrown for anything the builder refuses; Network::build turns it, a dnnl::error or a failed
// allocation into an error message and a null network.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// All computed tensors of one model together; the face models need about a tenth of this.
constexpr std::size_t kMaxComputedElements = std::size_t{1} << 25;
// Marks an unbounded side of an activation range: outMin and outMax equal to these mean no clamp.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The product of the dimensions; an empty shape, a scalar, gives 1.
std::size_t elementsOf(const std::vector<int>& shape) {
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

// Shapes for error messages, e.g. {1, 4, 4} becomes "1x4x4" and {} becomes "a scalar".
std::string describe(const std::vector<int>& shape) {
    std::string s;
    for (int d : shape) s += (s.empty() ? "" : "x") + std::to_string(d);
    return s.empty() ? "a scalar" : s;
}

// What a Node runs; PaddedAdd is never read from a model, it only comes out of fuseOperators.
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
    PaddedAdd, // ADD of a channel-padded shortcut, with the activation after it (see fuseOperators)
};

// One operator of the model, with its settings checked and converted; fusion may change its kind,
// inputs, output and clamp before a step is made from it.
struct Node {
    Kind kind = Kind::Copy;
    std::string name;
    std::vector<int> inputs; // computed tensors read, in operator order
    int output = -1;
    bool fusedAway = false;   // its work is done by another operator (see fuseOperators)
    int accumulateInto = -1; // a convolution's result is added onto this tensor, in its floats (fuseOperators)
    // Convolutions and pooling.
    int kernelH = 0, kernelW = 0, strideH = 1, strideW = 1, dilationH = 1, dilationW = 1, multiplier = 1;
    // Padding of the convolution window per side, as window() computes it; pooling keeps these at
    // zero.
    int padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
    // Tensor indices of the constant kernel and bias; -1 when the convolution has no bias.
    int weights = -1, bias = -1;
    // The clamp of the fused activation, or of a RELU folded in; both infinite means no clamp.
    float outMin = -kInfinity, outMax = kInfinity;
    int constant = -1; // MUL's constant operand, PRELU's slopes, a padded ADD's slopes if any
    // PAD's amounts per axis, in the model's NHWC order.
    std::vector<std::size_t> padBefore, padAfter;
    // CONCATENATION's axis in the model's order, already made non-negative.
    int axis = 0;
    // The settings of Landmarks2TransformMatrix, read from its options.
    MatrixFromLandmarksParams matrix;
    // Output size of the custom transforms that take output_width and output_height.
    int outWidth = 0, outHeight = 0;
};

// Maps a fused activation to the clamp it applies; unlike the OpenCV builder, RELU_N1_TO_1 is
// accepted here as [-1, 1].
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
    // The output size and the padding before and after; both paddings are zero for VALID.
    int out = 0, before = 0, after = 0;
};
// Bounds of 65536 keep every product below in range. SAME: out = ceil(in / stride); in 7, kernel
// 3, stride 2 gives out 4 and total 3*2 + 3 - 7 = 2, padded (1, 1). VALID: the same gives (7 - 3)
// / 2 + 1 = 3 with no padding.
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
    // The first CPU engine; every primitive and memory of the network is made on it.
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    // The one stream that every primitive executes on; run() waits on it before returning.
    dnnl::stream stream{engine};
    // One step per operator, in the model's order: a oneDNN primitive with its arguments, or our own code.
    struct Step {
        // Set for a oneDNN step; when absent the step runs host instead.
        std::optional<dnnl::primitive> primitive;
        std::vector<dnnl::memory> memories;       // kept alive for the arguments
        // Built once, so a run hands them over as they are; oneDNN still allocates scratch memory of its own
        // inside most primitives' runs.
        std::vector<dnnl_exec_arg_t> arguments;
        // Our own loop over fixed pointers, used when primitive is empty.
        std::function<void()> host;
    };
    // Run in this order by run(); fused nodes have no step.
    std::vector<Step> steps;
    // Memory for the computed tensors: blocks shared by tensors whose lives do not overlap.
    std::vector<std::unique_ptr<float[]>> blocks;
    // Several tensors may map to one pointer when their lives do not overlap, or when a
    // convolution adds onto a shortcut's floats.
    std::map<int, float*> tensors; // computed tensor (and the model input) -> its floats
    // Static data: the model's floats that our own operators and oneDNN read as they are. oneDNN's reordered
    // weights are kept by the steps that use them.
    std::vector<std::shared_ptr<const std::vector<float>>> constants;
    // The tensor written through input(); it keeps a block of its own.
    int inputTensor = -1;
    std::vector<int> inputShape;
    std::vector<int> outputTensors;
    std::vector<std::vector<int>> outputShapes;
    std::vector<std::string> outputNames;
    // How many steps are oneDNN primitives and how many are host loops.
    int primitiveCount = 0;
    int hostOperatorCount = 0;
};

namespace {

// Every operator runs on the calling thread. oneDNN parallelises with OpenMP; the setting is the calling
// thread's own, so a network never starts a team of threads beside its caller, and nothing else in the
// process is affected.
void oneThreadForThisCaller() {
    // Calls the setter only when the thread count differs.
    if (omp_get_max_threads() != 1) omp_set_num_threads(1);
}

} // namespace

// Turns one model into one Network; state_ is moved into the Network by build(), so each builder
// builds once.
class NetworkBuilder {
public:
    explicit NetworkBuilder(const TfliteModel& model) : m_(model), state_(new Network::State) {}

    // Checks the input, reads every operator into a node, then fuses, allocates memory and makes
    // the steps in that order: allocation follows the fused outputs, and the steps capture the
    // allocated pointers.
    std::unique_ptr<Network> build() {
        const auto inputs = m_.graphInputs();
        if (inputs.size() != 1) throw Refused("model must have one input");
        const int input = inputs[0];
        // The input must be computed at run time, as the caller writes it.
        if (m_.constant(input)) throw Refused("model input is a constant");
        requireFloat(input);
        shapes_[input] = m_.tensor(input).shape;
        if (shapes_[input].empty()) throw Refused("model input has no shape");
        // The input's floats count towards the size limit along with every computed tensor.
        computed_ = elementsOf(shapes_[input]);
        state_->inputTensor = input;
        state_->inputShape = shapes_[input];

        for (int i = 0; i < m_.operatorCount(); ++i) addOperator(i);
        for (int t : m_.graphOutputs()) {
            // Each graph output must be produced by an operator or be the input, so a constant
            // output is refused.
            if (!shapes_.count(t)) throw Refused("output '" + m_.tensor(t).name + "' is never computed");
            state_->outputTensors.push_back(t);
            state_->outputShapes.push_back(shapes_[t]);
            state_->outputNames.push_back(m_.tensor(t).name);
        }
        // Set here, before any primitive is created, as well as at each run.
        oneThreadForThisCaller();
        fuseOperators();
        allocateTensors();
        for (const Node& n : nodes_)
            if (!n.fusedAway) addStep(n);
        return std::unique_ptr<Network>(new Network(std::move(state_)));
    }

private:
    const TfliteModel& m_;
    std::unique_ptr<Network::State> state_;
    // Shapes of the tensors produced so far; a tensor missing here has not been computed yet.
    std::map<int, std::vector<int>> shapes_; // computed tensors and the model input
    // Node index of each computed tensor's producer; fusion repoints it when a node takes over
    // another's output.
    std::map<int, int> producer_;            // computed tensor -> node
    std::vector<Node> nodes_;
    // Each constant is pushed into the state once; later calls return the same pointer.
    std::map<int, const float*> ownedConstants_;
    // Running total of the input's and every computed tensor's elements, counted before any
    // sharing.
    std::size_t computed_ = 0;

    void requireFloat(int t) const {
        if (m_.tensor(t).type != tflm::TensorType_FLOAT32)
            throw Refused("tensor '" + m_.tensor(t).name + "' is not float32");
    }

    // The static data of a constant tensor, kept alive by the network.
    const float* ownConstant(int t) {
        auto it = ownedConstants_.find(t);
        if (it != ownedConstants_.end()) return it->second;
        state_->constants.push_back(m_.sharedConstant(t));
        return ownedConstants_[t] = state_->constants.back()->data();
    }

    // Reads operator `index` into a node and records its output's shape and producer; every
    // malformed or unsupported case throws Refused.
    void addOperator(int index) {
        const int code = m_.opCode(index);
        const auto inputs = m_.opInputs(index);
        const auto outputs = m_.opOutputs(index);
        const tflm::Operator* op = m_.op(index);
        // A constant dequantization makes no node; its output is read later as constant data.
        if (code == static_cast<int>(BuiltinOp::Dequantize)) {
            if (outputs.size() != 1 || !m_.constant(outputs[0]))
                throw Refused("DEQUANTIZE of run-time data is not supported");
            return;
        }
        if (outputs.size() != 1) throw Refused("operators with several outputs are not supported");
        Node n;
        n.output = outputs[0];
        // A tensor without a name is called "#" plus its index in messages.
        n.name = m_.tensor(n.output).name.empty() ? "#" + std::to_string(n.output) : m_.tensor(n.output).name;
        // Every tensor is written once: an operator writing a computed or constant tensor is
        // refused.
        if (shapes_.count(n.output) || m_.constant(n.output))
            throw Refused("operator '" + n.name + "' overwrites a tensor");
        requireFloat(n.output);
        // Checks that input k has been computed and appends it to n.inputs, so the order of these
        // calls decides n.inputs' order and thus which input is inputs[0].
        auto computedInput = [&](std::size_t k) {
            if (k >= inputs.size() || inputs[k] < 0) throw Refused("operator '" + n.name + "' lacks an input");
            const int t = inputs[k];
            if (!shapes_.count(t))
                throw Refused("operator '" + n.name + "' reads '" + m_.tensor(t).name + "' before it is computed");
            n.inputs.push_back(t);
            return t;
        };
        // Checks that input k is constant float data; unlike computed inputs it is not recorded in
        // n.inputs, so it takes no part in readers() or allocation.
        auto constantInput = [&](std::size_t k) {
            if (k >= inputs.size() || inputs[k] < 0) throw Refused("operator '" + n.name + "' lacks an input");
            const int t = inputs[k];
            if (!m_.constant(t) || m_.tensor(t).type == tflm::TensorType_INT32)
                throw Refused("operator '" + n.name + "' needs constant float data");
            return t;
        };
        // This operator's output shape, checked against the model's declaration once the case is
        // done.
        std::vector<int> shape;

        switch (static_cast<BuiltinOp>(code)) {
        case BuiltinOp::Conv2D:
        case BuiltinOp::DepthwiseConv2D: {
            const bool depthwise = code == static_cast<int>(BuiltinOp::DepthwiseConv2D);
            n.kind = depthwise ? Kind::Depthwise : Kind::Conv;
            // Copied, since inserting into shapes_ must not invalidate it.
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
                // Each input channel makes multiplier outputs, e.g. 16 input channels and a [1, 3,
                // 3, 32] kernel give 2.
                n.multiplier = outC / in[3];
            } else {
                outC = w[0];
                if (w[3] != in[3]) throw Refused("kernel of '" + n.name + "' does not match its input");
            }
            n.kernelH = w[1], n.kernelW = w[2];
            // The optional bias must hold exactly one value per output channel, whatever its
            // shape.
            if (inputs.size() > 2 && inputs[2] >= 0) {
                n.bias = constantInput(2);
                if (elementsOf(m_.tensor(n.bias).shape) != static_cast<std::size_t>(outC))
                    throw Refused("bias of '" + n.name + "' does not match its kernel");
            }
            // E.g. a 1x128x128x3 input with a 5x5 kernel, stride 2 and SAME padding gives 64x64
            // with total 63*2 + 5 - 128 = 3, padded 1 before and 2 after.
            const Window y = window(in[1], n.kernelH, n.strideH, n.dilationH, padding);
            const Window x = window(in[2], n.kernelW, n.strideW, n.dilationW, padding);
            n.padTop = y.before, n.padBottom = y.after, n.padLeft = x.before, n.padRight = x.after;
            std::tie(n.outMin, n.outMax) = activationRange(fused);
            shape = {in[0], y.out, x.out, outC};
            break;
        }
        case BuiltinOp::MaxPool2D: {
            n.kind = Kind::MaxPool;
            const std::vector<int> in = shapes_[computedInput(0)];
            auto o = op->builtin_options_as_Pool2DOptions();
            if (!o || in.size() != 4) throw Refused("malformed max pooling '" + n.name + "'");
            n.kernelH = o->filter_height(), n.kernelW = o->filter_width();
            n.strideH = o->stride_h(), n.strideW = o->stride_w();
            const Window y = window(in[1], n.kernelH, n.strideH, 1, o->padding());
            const Window x = window(in[2], n.kernelW, n.strideW, 1, o->padding());
            // Pooling windows must lie inside the input, as maxPool does not pad.
            if (y.before || y.after || x.before || x.after) throw Refused("padded max pooling is not supported");
            std::tie(n.outMin, n.outMax) = activationRange(o->fused_activation_function());
            shape = {in[0], y.out, x.out, in[3]};
            break;
        }
        case BuiltinOp::Add: {
            n.kind = Kind::Add;
            const std::vector<int> a = shapes_[computedInput(0)];
            // Both operands are recorded even when they are the same tensor; fusion checks for
            // that case. No broadcasting: the shapes must match.
            if (shapes_[computedInput(1)] != a) throw Refused("ADD '" + n.name + "' needs two tensors of one shape");
            auto o = op->builtin_options_as_AddOptions();
            std::tie(n.outMin, n.outMax) = activationRange(o ? o->fused_activation_function() : 0);
            shape = a;
            break;
        }
        case BuiltinOp::Mul: {
            n.kind = Kind::Mul;
            // The constant is the first operand when the first input is constant data, else the
            // second.
            const bool firstConstant = !inputs.empty() && inputs[0] >= 0 && m_.constant(inputs[0]);
            const int data = computedInput(firstConstant ? 1 : 0);
            n.constant = constantInput(firstConstant ? 0 : 1);
            const std::size_t k = m_.constant(n.constant)->size();
            // The constant is a single value or has exactly the data's shape; nothing else is
            // broadcast.
            if (k != 1 && m_.tensor(n.constant).shape != shapes_[data])
                throw Refused("MUL '" + n.name + "' by a constant of another shape");
            auto o = op->builtin_options_as_MulOptions();
            std::tie(n.outMin, n.outMax) = activationRange(o ? o->fused_activation_function() : 0);
            shape = shapes_[data];
            break;
        }
        case BuiltinOp::Relu:
            n.kind = Kind::Relu;
            shape = shapes_[computedInput(0)];
            // The clamp (0, inf) lets fusion copy a RELU onto the ADD before it.
            n.outMin = 0;
            break;
        case BuiltinOp::Prelu: {
            n.kind = Kind::Prelu;
            shape = shapes_[computedInput(0)];
            n.constant = constantInput(1);
            const std::vector<int> slopes = m_.tensor(n.constant).shape;
            // One slope per channel, laid out along the last axis, so a slope tensor of shape [C]
            // or [1, 1, C] passes.
            if (shape.size() != 4 || slopes.empty() || slopes.back() != shape[3] ||
                elementsOf(slopes) != static_cast<std::size_t>(shape[3]))
                throw Refused("PRELU '" + n.name + "' needs one slope per channel");
            break;
        }
        case BuiltinOp::Pad: {
            n.kind = Kind::Pad;
            shape = shapes_[computedInput(0)];
            auto pads = inputs.size() > 1 && inputs[1] >= 0 ? m_.intConstant(inputs[1]) : std::nullopt;
            if (!pads || pads->size() != 2 * shape.size()) throw Refused("malformed PAD '" + n.name + "'");
            // Each axis grows by its two amounts, e.g. pads [[0,0],[1,1],[1,1],[0,0]] on 1x8x8x16
            // give 1x10x10x16.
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
            // The declared shape is taken as it is; only the element count is checked, and the
            // step copies the floats unchanged.
            shape = m_.tensor(n.output).shape;
            if (elementsOf(shape) != elementsOf(shapes_[x])) throw Refused("RESHAPE '" + n.name + "' changes the element count");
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
            // Every part must match the first in each dimension but the axis, along which the
            // sizes add up, e.g. 1x8x8x16 and 1x8x8x24 on axis -1 give 1x8x8x40.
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
            // Bounds must be constant, one per axis; anything but a whole-tensor slice is refused.
            bool whole = begin && end && strides && begin->size() == shape.size() && end->size() == shape.size() &&
                         strides->size() == shape.size();
            for (std::size_t d = 0; whole && d < shape.size(); ++d)
                whole = (*begin)[d] == 0 && (*strides)[d] == 1 && (*end)[d] >= shape[d];
            if (!whole) throw Refused("only whole-tensor STRIDED_SLICE is supported");
            break;
        }
        case BuiltinOp::Custom:
            // The custom operator sets the node's kind and settings and returns its output shape.
            shape = addCustom(index, n, computedInput);
            break;
        default:
            throw Refused("operator " + std::to_string(code) + " ('" + n.name + "') is not supported");
        }

        // Every operator's computed shape must equal the model's declared one, so later shapes
        // follow from checked ones.
        if (shape != m_.tensor(n.output).shape)
            throw Refused("operator '" + n.name + "' makes " + describe(shape) + " where the model declares " +
                          describe(m_.tensor(n.output).shape));
        // Counted before memory is shared, so it bounds what allocateTensors can take: 2^25 floats
        // is 128 MiB.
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
        // The options are verified before they are read; without options every required option
        // throws.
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
        // Reads the output size and bounds it to [1, 65536] on each side.
        auto outputSize = [&] {
            n.outWidth = intOption("output_width"), n.outHeight = intOption("output_height");
            if (n.outWidth <= 0 || n.outHeight <= 0 || n.outWidth > 65536 || n.outHeight > 65536)
                throw Refused(custom + " output size out of range");
        };
        // Any tensor of 16 elements is taken as a 4x4 matrix, whatever its shape.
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
            // Every subset index and both rotation indices must name one of the N input points.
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
            // The transform is a 4x4 matrix, declared as 1x4x4.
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
            // The transformed points have the shape of the input points.
            return in;
        }
        throw Refused("custom operator '" + custom + "' is not supported");
    }

    // The operators still to run that read each tensor, in order.
    std::map<int, std::vector<std::size_t>> readers() const {
        // Fused nodes are skipped; a node reading one tensor twice is listed twice for it.
        std::map<int, std::vector<std::size_t>> out;
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (!nodes_[i].fusedAway)
                for (int t : nodes_[i].inputs) out[t].push_back(i);
        return out;
    }

    // Tensors whose floats no other tensor may share or overwrite: the model's input and outputs, which the
    // caller reads and writes, and a padded tensor, whose border is zeroed once and never written again.
    std::set<int> ownMemory() const {
        // Kept out of sharing so that input() and output(i) stay valid between runs, and so that a
        // pad's zero border, written only when its block is allocated, is never overwritten.
        std::set<int> own(state_->outputTensors.begin(), state_->outputTensors.end());
        own.insert(state_->inputTensor);
        for (const Node& n : nodes_)
            if (n.kind == Kind::Pad) own.insert(n.output);
        return own;
    }

    // Steps that need not pass over a tensor of their own:
    // - a zero PAD of the channels alone that only an ADD reads becomes part of that ADD, run here (oneDNN
    //   would write the padded copy out in full only to read it back);
    // - a RELU that alone reads an ADD's result becomes the ADD's clamp, and a PRELU there the padded ADD's
    //   last step.
    void fuseOperators() {
        // Readers are taken once before fusion; a node fused away here still counts as a reader
        // during this pass.
        auto readers = this->readers();
        const std::set<int> outputs(state_->outputTensors.begin(), state_->outputTensors.end());
        // The one node reading t, or null when t is a graph output or has any other number of
        // readers.
        auto onlyReader = [&](int t) -> Node* {
            if (outputs.count(t) || readers[t].size() != 1) return nullptr;
            return &nodes_[readers[t][0]];
        };
        // The PAD producing t, when it pads only at the end of the channels of a 4-D tensor and t
        // has a single reader.
        auto channelPad = [&](int t) -> Node* {
            auto it = producer_.find(t);
            if (it == producer_.end() || !onlyReader(t)) return nullptr;
            Node& pad = nodes_[it->second];
            if (pad.kind != Kind::Pad || pad.padBefore.size() != 4) return nullptr;
            for (std::size_t d = 0; d < 4; ++d)
                if (pad.padBefore[d] != 0 || (d < 3 && pad.padAfter[d] != 0)) return nullptr;
            return &pad;
        };
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            Node& add = nodes_[i];
            // Only 4-D ADDs of two different tensors are fused.
            if (add.kind != Kind::Add || shapes_[add.output].size() != 4 || add.inputs[0] == add.inputs[1]) continue;
            // Only an ADD without its own clamp can take over a following activation, as the two
            // clamps would otherwise have to be combined.
            const bool unclamped = add.outMin == -kInfinity && add.outMax == kInfinity;
            int padded = 0;
            Node* pad = channelPad(add.inputs[0]);
            // The first operand is tried first; padded becomes 1 only when the second is the
            // padded one.
            if (!pad) pad = channelPad(add.inputs[padded = 1]);
            if (pad) {
                pad->fusedAway = true;
                add.kind = Kind::PaddedAdd;
                // The full-channel operand goes first and the pad's unpadded source second,
                // matching paddedAdd's branch and shortcut.
                add.inputs = {add.inputs[1 - padded], pad->inputs[0]};
            }
            // The ADD's own output must not be a graph output and must have the activation as its
            // sole reader, since that tensor is no longer produced once fused.
            Node* activation = unclamped ? onlyReader(add.output) : nullptr;
            if (!activation) continue;
            if (activation->kind == Kind::Relu) {
                add.outMin = activation->outMin, add.outMax = activation->outMax;
            } else if (activation->kind == Kind::Prelu && add.kind == Kind::PaddedAdd) {
                add.constant = activation->constant;
            } else {
                continue;
            }
            activation->fusedAway = true;
            // The ADD writes the activation's output directly and becomes its producer.
            add.output = activation->output;
            producer_[add.output] = static_cast<int>(i);
        }
        // Runs after the pad and activation fusion, so a plain ADD that took a RELU passes its
        // clamp on to the convolution; PaddedAdds are left alone.
        addOntoShortcuts();
    }

    // - a convolution whose result only an ADD reads adds it onto the ADD's other operand, in that tensor's
    //   own floats, when nothing reads that operand afterwards (oneDNN's sum post-operation, with the ADD's
    //   activation after it): the ADD's pass over the tensor is saved.
    void addOntoShortcuts() {
        // Readers are recomputed, as the fusion above changed inputs and outputs.
        auto readers = this->readers();
        const std::set<int> fixed = ownMemory();
        for (std::size_t a = 0; a < nodes_.size(); ++a) {
            Node& add = nodes_[a];
            if (add.fusedAway || add.kind != Kind::Add || shapes_[add.output].size() != 4) continue;
            for (int k = 0; k < 2; ++k) {
                const int result = add.inputs[k], shortcut = add.inputs[1 - k];
                auto made = producer_.find(result), madeShortcut = producer_.find(shortcut);
                // Neither tensor may keep memory of its own, as the shortcut's floats become the
                // result's; the convolution's result must be read by the ADD alone.
                if (result == shortcut || made == producer_.end() || fixed.count(result) || fixed.count(shortcut) ||
                    readers[result].size() != 1)
                    continue;
                const std::size_t c = static_cast<std::size_t>(made->second);
                Node& conv = nodes_[c];
                // Only a regular convolution without its own clamp qualifies: the sum
                // post-operation comes before the clamp, so a clamp of its own would apply before
                // the add. Its input must not be the shortcut, whose floats become its output.
                if (conv.fusedAway || conv.kind != Kind::Conv || conv.outMin != -kInfinity ||
                    conv.outMax != kInfinity || conv.inputs[0] == shortcut)
                    continue;
                // The shortcut must be there before the convolution runs and nothing may read it afterwards.
                if (madeShortcut != producer_.end() && static_cast<std::size_t>(madeShortcut->second) > c) continue;
                // Readers before the convolution are fine; any at or after it, other than this
                // ADD, would see the shortcut already overwritten.
                if (std::any_of(readers[shortcut].begin(), readers[shortcut].end(),
                                [&](std::size_t r) { return r != a && r >= c; }))
                    continue;
                conv.accumulateInto = shortcut;
                // The shortcut becomes an input, so readers() and allocation see the convolution
                // reading it.
                conv.inputs.push_back(shortcut);
                conv.output = add.output;
                producer_[conv.output] = static_cast<int>(c);
                conv.outMin = add.outMin, conv.outMax = add.outMax;
                add.fusedAway = true;
                // One convolution is folded into each ADD.
                break;
            }
        }
    }

    // Memory for every computed tensor. A tensor's floats are free for another once its last reader has
    // run, except those of the tensors that keep memory of their own (see ownMemory).
    void allocateTensors() {
        // The index of the last node reading each tensor.
        std::map<int, std::size_t> lastRead;
        for (const auto& [t, by] : readers()) lastRead[t] = by.back();
        const std::set<int> kept = ownMemory();
        // Free blocks by size; lower_bound finds the smallest holding enough floats, e.g. free
        // blocks of 4096 and 16384 floats leave the 16384 one for a tensor of 5000. A block keeps
        // its full size when freed again.
        std::multimap<std::size_t, float*> free; // floats -> block
        std::map<float*, std::size_t> sizes;
        // A tensor that keeps its own memory always gets a new block; make_unique of a float array
        // zeroes it, which gives a pad's border.
        auto take = [&](int t, bool own) {
            const std::size_t count = elementsOf(shapes_[t]);
            auto it = own ? free.end() : free.lower_bound(count);
            if (it != free.end()) {
                state_->tensors[t] = it->second;
                free.erase(it);
                return;
            }
            state_->blocks.push_back(std::make_unique<float[]>(count));
            state_->tensors[t] = state_->blocks.back().get();
            sizes[state_->tensors[t]] = count;
        };
        take(state_->inputTensor, true);
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            const Node& n = nodes_[i];
            if (n.fusedAway) continue;
            // The convolution writes into the shortcut's floats, so its output shares them.
            if (n.accumulateInto >= 0)
                state_->tensors[n.output] = state_->tensors.at(n.accumulateInto); // its floats become the result's
            else
                take(n.output, kept.count(n.output) > 0);
            // Inputs are freed only after the output has taken its block, so a node never writes
            // into floats it is still reading.
            for (int t : n.inputs) {
                auto last = lastRead.find(t);
                if (kept.count(t) || t == n.accumulateInto || last == lastRead.end() || last->second != i) continue;
                // Erased so that a node reading one tensor twice does not put its block on the
                // free list twice.
                lastRead.erase(last); // an operator may read one tensor twice
                free.emplace(sizes.at(state_->tensors.at(t)), state_->tensors.at(t));
            }
        }
    }

    // Throws when the tensor has no memory assigned.
    float* buffer(int t) { return state_->tensors.at(t); }

    // An NHWC tensor as oneDNN names it: dimensions N, C, H, W, laid out as NHWC.
    static dnnl::memory::desc nhwc(const std::vector<int>& shape) {
        // oneDNN's logical dimensions are N, C, H, W; the nhwc tag makes it read the model's own
        // layout without a reorder, e.g. 1x64x64x24 becomes dims {1, 24, 64, 64}.
        return {{shape[0], shape[3], shape[1], shape[2]}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::nhwc};
    }
    // Wraps the tensor's floats in place; a new memory object is made for each use.
    dnnl::memory tensorMemory(int t) { return {nhwc(shapes_[t]), state_->engine, buffer(t)}; }
    // oneDNN's memory takes a non-const handle; the primitives given constants only read them.
    dnnl::memory constantMemory(const dnnl::memory::desc& desc, int t) {
        return {desc, state_->engine, const_cast<float*>(ownConstant(t))};
    }

    // The clamp of an operator's fused activation as a post-operation, after adding the result onto what
    // the destination holds when `accumulate`.
    static dnnl::primitive_attr activation(float lo, float hi, bool accumulate = false) {
        // The sum comes first, so the clamp applies to the convolution plus the shortcut.
        dnnl::post_ops ops;
        if (accumulate) ops.append_sum(1.f);
        // (0, inf) becomes a ReLU with slope 0; any other bounded range a clip, with an infinite
        // side replaced by the largest float, e.g. (0, 6) clips to [0, 6]. Both infinite adds no
        // post-operation.
        if (lo == 0 && hi == kInfinity)
            onednn::appendEltwise(ops, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
        else if (lo != -kInfinity || hi != kInfinity)
            onednn::appendEltwise(ops, dnnl::algorithm::eltwise_clip_v2, std::max(lo, -std::numeric_limits<float>::max()),
                                  std::min(hi, std::numeric_limits<float>::max()));
        dnnl::primitive_attr attr;
        attr.set_post_ops(ops);
        return attr;
    }

    // The weights in the layout the primitive wants, reordered once from the model's; the model's own copy
    // is kept only when the primitive reads it as it is. None when the reordered copy does not reorder back
    // to the model's weights exactly: oneDNN 3.7's reorders into some blocked layouts scramble the output
    // channels past the last whole block (36 or 42 channels into blocks of 32 with AVX-512, the mesh's eye
    // outputs with AVX2), which put the face detector's scores off by up to 349.
    std::optional<dnnl::memory> reorderedWeights(const dnnl::memory& user,
                                                 std::shared_ptr<const std::vector<float>> data,
                                                 const dnnl::memory::desc& wanted) {
        // The primitive reads the model's floats directly; the shared data is kept alive in the
        // state for it.
        if (user.get_desc() == wanted) {
            state_->constants.push_back(std::move(data));
            return user;
        }
        // The weights go to the wanted layout and back again, and the round trip must reproduce
        // the model's bytes exactly.
        dnnl::memory packed(wanted, state_->engine), back(user.get_desc(), state_->engine);
        dnnl::reorder(user, packed).execute(state_->stream, const_cast<dnnl::memory&>(user), packed);
        dnnl::reorder(packed, back).execute(state_->stream, packed, back);
        state_->stream.wait();
        if (std::memcmp(back.get_data_handle(), user.get_data_handle(), user.get_desc().get_size()) != 0)
            return std::nullopt;
        return packed;
    }

    void addPrimitive(dnnl::primitive primitive, const std::vector<std::pair<int, dnnl::memory>>& arguments) {
        // The memories are kept beside their raw handles, so every handle in arguments stays valid
        // for the network's life.
        Network::State::Step& step = state_->steps.emplace_back();
        step.primitive = std::move(primitive);
        for (const auto& [kind, memory] : arguments) {
            step.memories.push_back(memory);
            step.arguments.push_back({kind, memory.get()});
        }
        ++state_->primitiveCount;
    }

    // Makes the convolution primitive for a Conv or Depthwise node: the model's weights are
    // described as they lie, a layout oneDNN prefers is sought, and the primitive reads and writes
    // the tensors' fixed floats.
    void addConvolution(const Node& n) {
        using dnnl::memory;
        const std::vector<int>& in = shapes_[n.inputs[0]];
        const std::vector<int>& out = shapes_[n.output];
        const std::vector<int>& w = m_.tensor(n.weights).shape;
        const memory::dim outC = out[3];
        const std::shared_ptr<const std::vector<float>> data = m_.sharedConstant(n.weights);
        float* const floats = const_cast<float*>(data->data());
        memory user;
        memory::dims weightDims;
        if (n.kind == Kind::Conv) {
            // The model's [O, KH, KW, I] is oneDNN's OHWI.
            weightDims = {outC, in[3], w[1], w[2]};
            user = memory({weightDims, memory::data_type::f32, memory::format_tag::ohwi}, state_->engine, floats);
        } else {
            // Depthwise: [1, KH, KW, C * M] holds channel c's m-th filter at c * M + m; oneDNN sees groups
            // (one per input channel) of M filters over one channel.
            const memory::dim groups = in[3], multiplier = n.multiplier, kh = w[1], kw = w[2];
            weightDims = {groups, multiplier, 1, kh, kw};
            // With 16 groups, M = 2 and a 3x3 kernel the strides are {2, 1, 1, 96, 32}: filter (g,
            // m, 0, y, x) lies at g*2 + m + y*96 + x*32, which is the model's (y*3 + x)*32 + g*2 +
            // m.
            const memory::dims strides = {multiplier, 1, 1, kw * groups * multiplier, groups * multiplier};
            user = memory({weightDims, memory::data_type::f32, strides}, state_->engine, floats);
        }
        memory bias;
        const memory::desc biasDesc({outC}, memory::data_type::f32, memory::format_tag::x);
        if (n.bias >= 0) {
            bias = constantMemory(biasDesc, n.bias);
        } else {
            // Without a bias, a zero vector of outC floats, kept in the state, is passed instead.
            state_->constants.push_back(std::make_shared<const std::vector<float>>(static_cast<std::size_t>(outC), 0.f));
            bias = memory(biasDesc, state_->engine, const_cast<float*>(state_->constants.back()->data()));
        }
        // The format any lets oneDNN choose the weight layout its preferred implementation reads
        // fastest.
        const memory::desc anyWeights(weightDims, memory::data_type::f32, memory::format_tag::any);
        auto makePd = [&](const memory::desc& weightsDesc) {
            // oneDNN counts dilation from 0 where TFLite counts from 1, and takes the padding as
            // (top, left) and (bottom, right), so an uneven SAME padding goes in as it is.
            return onednn::convolution(state_->engine, nhwc(in), weightsDesc, biasDesc, nhwc(out),
                                       {n.strideH, n.strideW}, {n.dilationH - 1, n.dilationW - 1},
                                       {n.padTop, n.padLeft}, {n.padBottom, n.padRight},
                                       activation(n.outMin, n.outMax, n.accumulateInto >= 0));
        };
        auto pd = makePd(anyWeights);
        // oneDNN's implementations in its order of preference, each with its own weight layout, until one
        // layout survives the reorder; else the model's own layout, which only slow implementations read.
        std::optional<memory> weights = reorderedWeights(user, data, pd.weights_desc());
        while (!weights && pd.next_impl()) weights = reorderedWeights(user, data, pd.weights_desc());
        if (!weights) {
            // The model's own layout is asked for outright; should no implementation read it, the
            // network is refused.
            pd = makePd(user.get_desc());
            weights = reorderedWeights(user, data, pd.weights_desc());
            if (!weights) throw Refused("oneDNN cannot lay out the weights of '" + n.name + "'");
        }
        // The weights are the reordered copy or the model's floats; input and output point into
        // the tensors' fixed memory.
        addPrimitive(dnnl::convolution_forward(pd), {{DNNL_ARG_SRC, tensorMemory(n.inputs[0])},
                                                     {DNNL_ARG_WEIGHTS, *weights},
                                                     {DNNL_ARG_BIAS, bias},
                                                     {DNNL_ARG_DST, tensorMemory(n.output)}});
    }

    void addStep(const Node& n) {
        // 4-D ADD, MUL and RELU run as oneDNN primitives and PAD as a oneDNN reorder; other ranks
        // and all other kinds fall through to host loops.
        const std::vector<int>& out = shapes_[n.output];
        const bool fourD = out.size() == 4;
        switch (n.kind) {
        case Kind::Conv:
        case Kind::Depthwise:
            return addConvolution(n);
        case Kind::Add:
            if (!fourD) break;
            // The second operand has the first's shape, as addOperator checked.
            return addBinary(dnnl::algorithm::binary_add, n, tensorMemory(n.inputs[1]));
        case Kind::Mul: {
            if (!fourD) break;
            const bool scalar = m_.constant(n.constant)->size() == 1;
            // A scalar constant is a 1x1x1x1 tensor that the binary primitive broadcasts; a
            // full-size one has the output's shape.
            const dnnl::memory::desc desc = scalar ? nhwc({1, 1, 1, 1}) : nhwc(out);
            return addBinary(dnnl::algorithm::binary_mul, n, constantMemory(desc, n.constant));
        }
        case Kind::Relu: {
            if (!fourD) break;
            const auto pd = onednn::eltwise(state_->engine, dnnl::algorithm::eltwise_relu, nhwc(shapes_[n.inputs[0]]),
                                            nhwc(out), 0.f, 0.f);
            return addPrimitive(dnnl::eltwise_forward(pd),
                                {{DNNL_ARG_SRC, tensorMemory(n.inputs[0])}, {DNNL_ARG_DST, tensorMemory(n.output)}});
        }
        case Kind::Pad: {
            if (!fourD) throw Refused("PAD '" + n.name + "' of a tensor that is not 4-D is not supported");
            // The input is copied into the middle of the output; the border stays as zeroed when allocated.
            const std::vector<int>& in = shapes_[n.inputs[0]];
            // A view of the output's middle at the pads before each axis, e.g. 1x8x8x16 padded by
            // 1 on height and width gives dims {1, 16, 8, 8} at offsets {0, 0, 1, 1}.
            const dnnl::memory::desc inside = nhwc(out).submemory_desc(
                {in[0], in[3], in[1], in[2]},
                {dnnl::memory::dim(n.padBefore[0]), dnnl::memory::dim(n.padBefore[3]), dnnl::memory::dim(n.padBefore[1]),
                 dnnl::memory::dim(n.padBefore[2])});
            const dnnl::memory source = tensorMemory(n.inputs[0]);
            const dnnl::memory target(inside, state_->engine, buffer(n.output));
            // The reorder copies the input into that view, leaving the border untouched.
            return addPrimitive(dnnl::reorder(source, target), {{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, target}});
        }
        default:
            break;
        }
        // Every node not made into a primitive runs as a host loop on the same fixed floats.
        state_->steps.emplace_back().host = hostOperator(n);
    }

    // An elementwise primitive of input 0 and `second`, with the node's clamp as a post-operation.
    void addBinary(dnnl::algorithm algorithm, const Node& n, const dnnl::memory& second) {
        const dnnl::memory first = tensorMemory(n.inputs[0]);
        const auto pd = onednn::binary(state_->engine, algorithm, first.get_desc(), second.get_desc(),
                                       nhwc(shapes_[n.output]), activation(n.outMin, n.outMax));
        addPrimitive(dnnl::binary(pd),
                     {{DNNL_ARG_SRC_0, first}, {DNNL_ARG_SRC_1, second}, {DNNL_ARG_DST, tensorMemory(n.output)}});
    }

    // Makes the host loop of a node. Pointers, sizes and settings are captured by value, so the
    // loop depends only on the state's memory; count is the output's element count.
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
            // A reshape or whole slice keeps the floats in order, so it is a plain copy.
            return [=] { std::memcpy(out, in, count * sizeof(float)); };
        case Kind::Add: {
            const float* other = buffer(n.inputs[1]);
            return [=] {
                // Used for a non-4-D ADD: elementwise sum with the node's clamp.
                for (std::size_t i = 0; i < count; ++i) out[i] = std::clamp(in[i] + other[i], lo, hi);
            };
        }
        case Kind::MaxPool: {
            const PoolShape shape{inShape[1], inShape[2], inShape[3], shapes_[n.output][1], shapes_[n.output][2],
                                  n.kernelH, n.kernelW, n.strideH, n.strideW};
            return [=] { maxPool(shape, in, lo, hi, out); };
        }
        case Kind::PaddedAdd: {
            // Pixels are output elements over the branch's channels, e.g. a 1x16x16x48 output
            // gives 256 pixels; the shortcut's channels come from its own shape.
            const PaddedAddShape shape{count / static_cast<std::size_t>(inShape[3]), inShape[3],
                                       shapes_[n.inputs[1]][3]};
            const float* shortcut = buffer(n.inputs[1]);
            // Slopes are present only when a PRELU was folded in.
            const float* slopes = n.constant >= 0 ? ownConstant(n.constant) : nullptr;
            return [=] { paddedAdd(shape, in, shortcut, lo, hi, slopes, out); };
        }
        case Kind::Prelu: {
            const float* slopes = ownConstant(n.constant);
            const int channels = inShape[3];
            // One slope per channel over count / channels pixels.
            return [=] { prelu(in, count / static_cast<std::size_t>(channels), channels, slopes, out); };
        }
        case Kind::Relu:
            return [=] {
                // A non-4-D RELU.
                for (std::size_t i = 0; i < count; ++i) out[i] = std::max(in[i], 0.f);
            };
        case Kind::Mul: {
            const std::vector<float>& k = *m_.constant(n.constant);
            const float* factor = ownConstant(n.constant);
            const bool scalar = k.size() == 1;
            return [=] {
                // A scalar factor is read from element 0, a full-size one elementwise; the node's
                // clamp follows.
                for (std::size_t i = 0; i < count; ++i) out[i] = std::clamp(in[i] * factor[scalar ? 0 : i], lo, hi);
            };
        }
        case Kind::Concat: {
            std::size_t outer = 1;
            // outer is the product of the dimensions before the axis, which all parts share.
            for (int d = 0; d < n.axis; ++d) outer *= static_cast<std::size_t>(inShape[d]);
            std::vector<std::pair<const float*, std::size_t>> parts; // data, elements per outer step
            // Each part contributes its elements / outer floats per outer step, e.g. axis 3 of
            // 1x2x2x3 and 1x2x2x5 gives outer 4 and chunks of 3 and 5, so each output row of 8
            // takes 3 floats from the first part then 5 from the second.
            for (int t : n.inputs) parts.emplace_back(buffer(t), elementsOf(shapes_[t]) / outer);
            return [=] {
                float* o = out;
                for (std::size_t r = 0; r < outer; ++r)
                    for (const auto& [data, chunk] : parts) {
                        // The copy also applies the concatenation's fused clamp.
                        for (std::size_t i = 0; i < chunk; ++i) o[i] = std::clamp(data[r * chunk + i], lo, hi);
                        o += chunk;
                    }
            };
        }
        case Kind::LandmarksToMatrix: {
            const MatrixFromLandmarksParams params = n.matrix;
            const int points = inShape[1];
            // The matrix goes straight into the output's floats, the 1x4x4 tensor.
            return [=] { matrixFromLandmarks(params, in, points, out); };
        }
        case Kind::TransformTensor: {
            const float* matrix = buffer(n.inputs[1]);
            const int h = inShape[1], w = inShape[2], c = inShape[3], oh = n.outHeight, ow = n.outWidth;
            // Samples the input image through the matrix into an oh x ow output of c channels.
            return [=] { transformTensorBilinear(in, h, w, c, matrix, out, oh, ow); };
        }
        case Kind::TransformLandmarks: {
            const float* matrix = buffer(n.inputs[1]);
            const int points = inShape[1];
            // Maps each of the points through the matrix into the output's floats.
            return [=] { transformLandmarks(in, points, matrix, out); };
        }
        default:
            throw Refused("operator '" + n.name + "' has no implementation here");
        }
    }
};

// Returns null with a message in error for a refused model, a oneDNN error or a failed allocation;
// other exceptions reach the caller.
std::unique_ptr<Network> Network::build(const TfliteModel& model, std::string* error) {
    try {
        return NetworkBuilder(model).build();
    } catch (const Refused& e) {
        if (error) *error = e.what();
    } catch (const dnnl::error& e) {
        if (error) *error = std::string("oneDNN cannot run the model: ") + e.what();
    } catch (const std::bad_alloc&) {
        if (error) *error = "not enough memory for the model";
    }
    return nullptr;
}

Network::Network(std::unique_ptr<State> state) : state_(std::move(state)) {}
Network::~Network() = default;

const std::vector<int>& Network::inputShape() const { return state_->inputShape; }
// The input tensor keeps its own block, so what the caller writes here is read by the first steps
// and not overwritten.
float* Network::input() { return state_->tensors.at(state_->inputTensor); }

// Runs every step in order on the calling thread through oneDNN's C interface with the prebuilt
// arguments, stopping at the first failure; the stream is waited on before returning, so the
// outputs are complete. Each run overwrites the same output floats.
bool Network::run(std::string* error) {
    oneThreadForThisCaller();
    try {
        for (State::Step& step : state_->steps) {
            if (step.primitive) {
                const dnnl_status_t status =
                    dnnl_primitive_execute(step.primitive->get(), state_->stream.get(),
                                           static_cast<int>(step.arguments.size()), step.arguments.data());
                if (status != dnnl_success) {
                    if (error) *error = "oneDNN failed to run (status " + std::to_string(static_cast<int>(status)) + ")";
                    return false;
                }
            } else {
                step.host();
            }
        }
        state_->stream.wait();
    } catch (const dnnl::error& e) {
        if (error) *error = std::string("oneDNN failed to run: ") + e.what();
        return false;
    }
    return true;
}

int Network::outputCount() const { return static_cast<int>(state_->outputTensors.size()); }
// Output tensors keep their own blocks, so this pointer stays the same from run to run.
const float* Network::output(int index) const { return state_->tensors.at(state_->outputTensors.at(index)); }
const std::vector<int>& Network::outputShape(int index) const { return state_->outputShapes.at(index); }
const std::string& Network::outputName(int index) const { return state_->outputNames.at(index); }

// One count per primitive step, one per host step; fused nodes count in neither.
int Network::primitiveCount() const { return state_->primitiveCount; }
int Network::hostOperatorCount() const { return state_->hostOperatorCount; }

} // namespace facelandmarker
