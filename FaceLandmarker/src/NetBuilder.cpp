/*
 * Translates a checked TensorFlow Lite model into layers of an OpenCV dnn network, one operator at
 * a time in model order. A Builder keeps a Slot for each model tensor: the layer and output that
 * produce it, and whether it is stored as NCHW. Each operator resolves its inputs' slots, converts
 * NHWC weights, paddings, axes and reshapes to OpenCV's NCHW, adds its layers and records its
 * output's slot, so an operator can only read tensors made before it. A zero padding of channels
 * alone is held back as pending until its reader is known, so that an ADD can take the unpadded
 * tensor. Every model the builder cannot express throws Unsupported, which buildNet turns into an
 * error message and an empty result.
 */
#include "NetBuilder.h"

#include "CustomLayers.h"
#include "tflite_subset_generated.h"

#include <flatbuffers/flexbuffers.h>

#include <map>
#include <numeric>
#include <stdexcept>

namespace facelandmarker {

namespace {

using cv::dnn::DictValue;
using cv::dnn::LayerParams;

// Thrown for anything the builder cannot express; buildNet catches it apart from OpenCV's own
// exceptions, so its message reaches the caller as written.
struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a model tensor lives in the OpenCV network.
struct Slot {
    // -1 until the slot is filled; the model input's slot uses layer 0, which OpenCV dnn reserves
    // for the network's input layer.
    int layerId = -1;
    int output = 0;
    bool nchw = false; // a 4-D tensor kept as NCHW (the model's NHWC)
    // Kept in NHWC order for a 4-D tensor even when nchw is set, so shape[1], shape[2] and
    // shape[3] are read as height, width and channels throughout the builder.
    std::vector<int> shape; // the model's shape
};

// A zero padding of channels at the end, not built yet: an ADD takes the unpadded tensor directly (the
// Eltwise layer adds a tensor with fewer channels to the leading channels), any other user gets a
// Padding layer made on first use.
struct PendingChannelPad {
    // The tensor before padding; an ADD connects this slot directly and never builds the Padding
    // layer.
    Slot source;
    // Eight values, one (before, after) pair for each of N, C, H, W; only the C pair's after value
    // is non-zero, since only such pads are deferred.
    std::vector<int> paddings; // NCHW pairs
    // The PAD operator's own name, given to the Padding layer if one is ever built.
    std::string name;
};

// Fills one network from one model. slots_ and pendingPads_ are keyed by model tensor index and
// hold only the tensors produced so far, which is what makes a read of a later tensor fail.
class Builder {
public:
    Builder(const TfliteModel& model, BuiltNet& out) : m_(model), out_(out) {}

    // Registers the custom layer types before any layer is added, since the custom operators below
    // add their layers by type name.
    void build() {
        registerCustomLayers();
        auto inputs = m_.graphInputs();
        if (inputs.size() != 1) throw Unsupported("model must have one input");
        const TensorInfo in = m_.tensor(inputs[0]);
        // Only a batch of one with a 4-D shape is accepted: the input is fed as an NCHW blob, and
        // every 4-D slot assumes this layout.
        if (in.shape.size() != 4 || in.shape[0] != 1) throw Unsupported("model input must be 1xHxWxC");
        out_.inputName = "input";
        out_.inputShape = in.shape;
        out_.net.setInputsNames({out_.inputName});
        // The blob given to run() is already NCHW, so the input's slot is marked nchw while
        // keeping the model's NHWC shape.
        slots_[inputs[0]] = Slot{0, 0, true, in.shape};

        // Operators are added in the model's order; slot() throws when an operator reads a tensor
        // that a later operator produces.
        for (int i = 0; i < m_.operatorCount(); ++i) addOperator(i);

        for (int t : m_.graphOutputs()) {
            Slot s = slot(t);
            // A 4-D output with more than one pixel is permuted back to NHWC so its floats come
            // out in the model's element order; with one pixel the two orders coincide, e.g.
            // 1x1x1x8 is the same eight floats either way, so no Permute is added.
            if (s.nchw && spatial(s.shape) > 1) s = toNhwc(s, "out_" + std::to_string(t));
            // Give every output a layer of its own so that it can be asked for by name.
            LayerParams lp;
            // The Identity layer gives the output a name of its own, so forward() can ask for it
            // even when the producing layer also feeds other layers or is itself a graph output of
            // another name.
            const std::string name = "output_" + std::to_string(t);
            const int id = add(name, "Identity", lp, s);
            out_.outputNames.push_back(name);
            out_.outputTensorNames.push_back(m_.tensor(t).name);
            out_.outputShapes.push_back(m_.tensor(t).shape);
            (void)id;
        }
    }

private:
    const TfliteModel& m_;
    BuiltNet& out_;
    std::map<int, Slot> slots_;
    std::map<int, PendingChannelPad> pendingPads_;
    int counter_ = 0;

    // Height times width of a 4-D shape; 1 for any other rank, so callers treat a non-4-D tensor
    // as having no spatial layout to permute.
    static int spatial(const std::vector<int>& shape) { return shape.size() == 4 ? shape[1] * shape[2] : 1; }

    // Resolves a tensor to its producing layer. A pending channel pad read by anything but ADD is
    // built here as a Padding layer on first use and its pending entry removed, so later readers
    // share that same layer. Throws for a tensor not produced yet, and for an nchw slot whose
    // shape is not 4-D.
    Slot slot(int tensor) {
        auto pending = pendingPads_.find(tensor);
        if (pending != pendingPads_.end()) {
            // Copied before erase, since erasing invalidates the map entry the iterator refers to.
            PendingChannelPad pad = pending->second;
            pendingPads_.erase(pending);
            LayerParams lp;
            lp.set("paddings", DictValue::arrayInt(pad.paddings.data(), static_cast<int>(pad.paddings.size())));
            lp.set("type", "constant");
            lp.set("value", 0.f);
            slots_[tensor] = Slot{add(pad.name, "Padding", lp, pad.source), 0, true, m_.tensor(tensor).shape};
        }
        auto it = slots_.find(tensor);
        if (it == slots_.end()) {
            throw Unsupported("tensor '" + m_.tensor(tensor).name + "' is used before it is computed");
        }
        if (it->second.nchw && it->second.shape.size() != 4)
            throw Unsupported("tensor '" + m_.tensor(tensor).name + "' should be 4-D");
        return it->second;
    }

    // The float data of a constant tensor; throws when the tensor is computed at run time, so
    // weights, biases, slopes and factors must be baked into the model.
    const std::vector<float>& constant(int tensor) const {
        const std::vector<float>* c = m_.constant(tensor);
        if (!c) throw Unsupported("tensor '" + m_.tensor(tensor).name + "' must be constant");
        return *c;
    }

    // Adds a layer with a single input, wired from output `from.output` of layer `from.layerId` to
    // input 0, and returns the new id; layers with two or more inputs (Eltwise, Concat, the custom
    // transforms) are added and connected by hand instead.
    int add(const std::string& name, const std::string& type, LayerParams& lp, const Slot& from) {
        lp.name = name;
        lp.type = type;
        const int id = out_.net.addLayer(name, type, lp);
        out_.net.connect(from.layerId, from.output, id, 0);
        return id;
    }

    // Gives helper layers unique names; the counter is shared by every base, so if two helpers
    // were made before, fresh("conv/pad") returns "conv/pad#2".
    std::string fresh(const std::string& base) { return base + "#" + std::to_string(counter_++); }

    // Order {0, 2, 3, 1} takes NCHW to N, H, W, C; the slot's shape is already the model's NHWC,
    // so only the layout flag changes.
    Slot toNhwc(const Slot& s, const std::string& base) {
        LayerParams lp;
        int order[] = {0, 2, 3, 1};
        lp.set("order", DictValue::arrayInt(order, 4));
        Slot r = s;
        r.layerId = add(fresh(base + "/to_nhwc"), "Permute", lp, s);
        r.output = 0;
        r.nchw = false;
        return r;
    }

    // Appends the fused activation as its own layer and returns the slot of that layer; NONE adds
    // nothing and returns the slot unchanged, and every other kind, RELU_N1_TO_1 included, throws.
    Slot activation(Slot s, int fused, const std::string& base) {
        if (fused == tflm::ActivationFunctionType_NONE) return s;
        LayerParams lp;
        if (fused == tflm::ActivationFunctionType_RELU) {
            s.layerId = add(fresh(base + "/relu"), "ReLU", lp, s);
        } else if (fused == tflm::ActivationFunctionType_RELU6) {
            lp.set("min_value", 0.f);
            lp.set("max_value", 6.f);
            s.layerId = add(fresh(base + "/relu6"), "ReLU6", lp, s);
        } else {
            throw Unsupported("fused activation " + std::to_string(fused) + " is not supported");
        }
        s.output = 0;
        return s;
    }

    // Padding of TF-style SAME for one spatial axis: (before, after).
    static std::pair<int, int> samePads(int in, int out, int kernel, int stride, int dilation) {
        // Worked example: in 8, out 4, kernel 3, stride 2, dilation 1 gives effective 3 and total
        // max(0, 3*2 + 3 - 8) = 1, so (0, 1): the odd pixel goes after, which OpenCV's symmetric
        // pad_h/pad_w cannot express.
        const int effective = (kernel - 1) * dilation + 1;
        const int total = std::max(0, (out - 1) * stride + effective - in);
        return {total / 2, total - total / 2};
    }

    // Pads top, bottom, left and right through the custom spatial pad layer. The returned slot
    // keeps the unpadded shape; its only reader is the convolution, which then has no pad_h or
    // pad_w of its own.
    Slot explicitPad(const Slot& s, int top, int bottom, int left, int right, const std::string& base) {
        LayerParams lp;
        int pads[] = {top, bottom, left, right};
        lp.set("pads", DictValue::arrayInt(pads, 4));
        Slot r = s;
        r.layerId = add(fresh(base + "/pad"), kSpatialPadLayer, lp, s);
        r.output = 0;
        return r;
    }

    // Adds the layers of operator i and records the slot of its single output tensor; every
    // malformed or unsupported case throws Unsupported.
    void addOperator(int i) {
        const int code = m_.opCode(i);
        const auto inputs = m_.opInputs(i);
        const auto outputs = m_.opOutputs(i);
        const tflm::Operator* op = m_.op(i);
        if (outputs.size() != 1) throw Unsupported("operators with several outputs are not supported");
        const int outT = outputs[0];
        const TensorInfo outInfo = m_.tensor(outT);
        // A tensor without a name is called "t" plus its index, so every layer name stays
        // non-empty.
        const std::string name = outInfo.name.empty() ? "t" + std::to_string(outT) : outInfo.name;
        // Checks that the first n inputs exist and are not absent (a negative index); later
        // optional inputs, such as a convolution's bias, are checked where they are read.
        auto need = [&](std::size_t n) {
            if (inputs.size() < n) throw Unsupported("operator '" + name + "' has too few inputs");
            for (std::size_t k = 0; k < n; ++k)
                if (inputs[k] < 0) throw Unsupported("operator '" + name + "' lacks an input");
        };

        switch (static_cast<BuiltinOp>(code)) {
        // Only a dequantization whose output has constant data is accepted; no layer is added, and
        // readers take that data through constant().
        case BuiltinOp::Dequantize:
            if (!m_.constant(outT)) throw Unsupported("DEQUANTIZE of run-time data is not supported");
            return;
        case BuiltinOp::Conv2D:
        case BuiltinOp::DepthwiseConv2D: {
            need(2);
            // Both kinds share the checks and the conversion below; they differ in their options,
            // their kernel layout and the group count.
            const bool depthwise = code == static_cast<int>(BuiltinOp::DepthwiseConv2D);
            Slot x = slot(inputs[0]);
            if (!x.nchw) throw Unsupported("convolution input must be 4-D");
            const TensorInfo w = m_.tensor(inputs[1]);
            const std::vector<float>& wv = constant(inputs[1]);
            if (w.shape.size() != 4) throw Unsupported("convolution kernel must be 4-D");
            if (outInfo.shape.size() != 4) throw Unsupported("convolution output must be 4-D");
            int padding, strideW, strideH, dilW, dilH, fused;
            if (depthwise) {
                auto o = op->builtin_options_as_DepthwiseConv2DOptions();
                if (!o) throw Unsupported("depthwise convolution without options");
                padding = o->padding(), strideW = o->stride_w(), strideH = o->stride_h();
                dilW = o->dilation_w_factor(), dilH = o->dilation_h_factor(), fused = o->fused_activation_function();
            } else {
                auto o = op->builtin_options_as_Conv2DOptions();
                if (!o) throw Unsupported("convolution without options");
                padding = o->padding(), strideW = o->stride_w(), strideH = o->stride_h();
                dilW = o->dilation_w_factor(), dilH = o->dilation_h_factor(), fused = o->fused_activation_function();
            }
            // Input channels come from the NHWC shape of the slot, whatever the slot's layout.
            const int inC = x.shape[3];
            const int kh = w.shape[1], kw = w.shape[2];
            int outC;
            cv::Mat weights;
            // The model's depthwise kernel is [1, KH, KW, outC]; OpenCV wants [outC, 1, KH, KW].
            // With kh = kw = 3 and outC = 8, the weight of channel 2 at row 1, column 0 moves from
            // wv[(1*3 + 0)*8 + 2] = wv[26] to dst[(2*3 + 1)*3 + 0] = dst[21].
            if (depthwise) {
                outC = w.shape[3];
                if (w.shape[0] != 1 || outC % inC != 0) throw Unsupported("unexpected depthwise kernel shape");
                int dims[] = {outC, 1, kh, kw};
                weights.create(4, dims, CV_32F);
                float* dst = weights.ptr<float>();
                for (int oc = 0; oc < outC; ++oc)
                    for (int y = 0; y < kh; ++y)
                        for (int xx = 0; xx < kw; ++xx) dst[(oc * kh + y) * kw + xx] = wv[(y * kw + xx) * outC + oc];
            } else {
                // The model's kernel is [O, KH, KW, I]; OpenCV wants [O, I, KH, KW], so each input
                // channel's taps are gathered into one contiguous KHxKW plane.
                outC = w.shape[0];
                if (w.shape[3] != inC) throw Unsupported("convolution kernel does not match its input");
                int dims[] = {outC, inC, kh, kw};
                weights.create(4, dims, CV_32F);
                float* dst = weights.ptr<float>();
                for (int oc = 0; oc < outC; ++oc)
                    for (int y = 0; y < kh; ++y)
                        for (int xx = 0; xx < kw; ++xx)
                            for (int ic = 0; ic < inC; ++ic)
                                dst[((oc * inC + ic) * kh + y) * kw + xx] = wv[((oc * kh + y) * kw + xx) * inC + ic];
            }
            // The converted layout has as many floats as the kernel's shape declares; a constant
            // of another length is refused here rather than read out of range.
            if (weights.total() != wv.size()) throw Unsupported("convolution kernel size mismatch");
            // A zero bias stands in when the operator has none, so bias_term can always be true.
            cv::Mat bias = cv::Mat::zeros(1, outC, CV_32F);
            if (inputs.size() > 2 && inputs[2] >= 0) {
                const std::vector<float>& bv = constant(inputs[2]);
                if (static_cast<int>(bv.size()) != outC) throw Unsupported("convolution bias size mismatch");
                std::copy(bv.begin(), bv.end(), bias.ptr<float>());
            }
            if (outInfo.shape.size() != 4) throw Unsupported("convolution output must be 4-D");
            LayerParams lp;
            lp.set("kernel_h", kh);
            lp.set("kernel_w", kw);
            lp.set("stride_h", strideH);
            lp.set("stride_w", strideW);
            lp.set("dilation_h", dilH);
            lp.set("dilation_w", dilW);
            lp.set("num_output", outC);
            // A depthwise convolution is a grouped convolution with one group per input channel,
            // each group producing outC / inC outputs.
            lp.set("group", depthwise ? inC : 1);
            lp.set("bias_term", true);
            lp.blobs = {weights, bias};
            // VALID padding needs nothing here, as OpenCV's padding is zero unless set.
            if (padding == tflm::Padding_SAME) {
                auto [pt, pb] = samePads(x.shape[1], outInfo.shape[1], kh, strideH, dilH);
                auto [pl, pr] = samePads(x.shape[2], outInfo.shape[2], kw, strideW, dilW);
                // Even SAME padding goes into the layer itself; an uneven one becomes a separate
                // pad layer before the convolution, with the computed sides as they are.
                if (pt == pb && pl == pr) {
                    lp.set("pad_h", pt);
                    lp.set("pad_w", pl);
                } else {
                    // OpenCV 4.6 pads both sides alike; SAME with stride 2 pads the far side more. (A kernel
                    // grown by a zero row and column was tried instead: slower, it leaves the 3x3 fast path.)
                    x = explicitPad(x, pt, pb, pl, pr, name);
                }
            }
            // The convolution's output is NCHW with the model's NHWC shape; the fused activation,
            // if any, follows as its own layer.
            Slot r{add(name, "Convolution", lp, x), 0, true, outInfo.shape};
            slots_[outT] = activation(r, fused, name);
            return;
        }
        // Only pooling without padding is built: VALID pooling, or SAME whose computed padding is
        // zero on every side, e.g. input 64, kernel 2, stride 2, output 32 gives 31*2 + 2 - 64 =
        // 0.
        case BuiltinOp::MaxPool2D: {
            need(1);
            Slot x = slot(inputs[0]);
            auto o = op->builtin_options_as_Pool2DOptions();
            if (!o || !x.nchw || outInfo.shape.size() != 4) throw Unsupported("malformed max pooling");
            if (o->padding() == tflm::Padding_SAME) {
                auto [pt, pb] = samePads(x.shape[1], outInfo.shape[1], o->filter_height(), o->stride_h(), 1);
                auto [pl, pr] = samePads(x.shape[2], outInfo.shape[2], o->filter_width(), o->stride_w(), 1);
                if (pt || pb || pl || pr) throw Unsupported("padded max pooling is not supported");
            }
            LayerParams lp;
            lp.set("pool", "max");
            lp.set("kernel_h", o->filter_height());
            lp.set("kernel_w", o->filter_width());
            lp.set("stride_h", o->stride_h());
            lp.set("stride_w", o->stride_w());
            Slot r{add(name, "Pooling", lp, x), 0, true, outInfo.shape};
            slots_[outT] = activation(r, o->fused_activation_function(), name);
            return;
        }
        case BuiltinOp::Add: {
            need(2);
            // A channel-padded operand goes in unpadded, second, with the output taking the first's channels.
            const bool padFirst = pendingPads_.count(inputs[0]) && !pendingPads_.count(inputs[1]);
            // When both operands are pending pads, the second stays unpadded and slot() builds a
            // Padding layer for the first.
            const int firstT = padFirst ? inputs[1] : inputs[0], secondT = padFirst ? inputs[0] : inputs[1];
            const bool padded = pendingPads_.count(secondT) > 0;
            Slot a = slot(firstT);
            // The pending pad is consumed here, so no Padding layer is ever built for this tensor.
            Slot b = padded ? pendingPads_.at(secondT).source : slot(secondT);
            if (padded) pendingPads_.erase(secondT);
            auto o = op->builtin_options_as_AddOptions();
            if (a.nchw != b.nchw || (!padded && a.shape != b.shape))
                throw Unsupported("ADD needs two tensors of one shape");
            // For a padded pair this holds only when the first operand already has the padded
            // channel count, so the result covers all of its channels.
            if (a.shape != m_.tensor(secondT).shape) throw Unsupported("ADD needs two tensors of one shape");
            LayerParams lp;
            lp.set("operation", "sum");
            // With the output taking input 0's channels, a 1x32x32x48 first operand and an
            // unpadded 1x32x32x24 second one give 1x32x32x48: channels 0 to 23 are summed and 24
            // to 47 keep the first operand's values, the same as adding the zero padding.
            if (padded) lp.set("output_channels_mode", "input_0");
            lp.name = name;
            lp.type = "Eltwise";
            // Two inputs, so the layer is added and both inputs connected here instead of through
            // add().
            const int id = out_.net.addLayer(name, "Eltwise", lp);
            out_.net.connect(a.layerId, a.output, id, 0);
            out_.net.connect(b.layerId, b.output, id, 1);
            Slot r{id, 0, a.nchw, outInfo.shape};
            // An ADD without options is treated as having activation 0, which is NONE in the
            // TFLite schema.
            slots_[outT] = activation(r, o ? o->fused_activation_function() : 0, name);
            return;
        }
        case BuiltinOp::Relu: {
            need(1);
            Slot x = slot(inputs[0]);
            LayerParams lp;
            // The ReLU layer works on any layout, so the slot keeps its input's layout flag.
            slots_[outT] = Slot{add(name, "ReLU", lp, x), 0, x.nchw, outInfo.shape};
            return;
        }
        case BuiltinOp::Prelu: {
            need(2);
            Slot x = slot(inputs[0]);
            const std::vector<float>& alpha = constant(inputs[1]);
            if (!x.nchw || static_cast<int>(alpha.size()) != x.shape[3])
                throw Unsupported("PRELU needs one slope per channel");
            LayerParams lp;
            // The slopes are cloned so the layer owns them independently of the model's vector;
            // one slope per channel matches OpenCV's per-channel PReLU on an NCHW tensor.
            lp.blobs = {cv::Mat(1, static_cast<int>(alpha.size()), CV_32F, const_cast<float*>(alpha.data())).clone()};
            slots_[outT] = Slot{add(name, "PReLU", lp, x), 0, true, outInfo.shape};
            return;
        }
        case BuiltinOp::Pad: {
            need(2);
            Slot x = slot(inputs[0]);
            auto pads = m_.intConstant(inputs[1]);
            if (!pads || pads->size() != 2 * x.shape.size()) throw Unsupported("malformed PAD");
            std::vector<int> p = *pads;
            // The model lists (before, after) pairs in N, H, W, C order; OpenCV's Padding on an
            // NCHW tensor wants them in N, C, H, W order.
            if (x.nchw) { // NHWC pairs -> NCHW pairs
                p = {(*pads)[0], (*pads)[1], (*pads)[6], (*pads)[7], (*pads)[2], (*pads)[3], (*pads)[4], (*pads)[5]};
                // A pad only at the end of the channels, e.g. NHWC pads [[0,0],[0,0],[0,0],[0,24]]
                // giving p = {0,0,0,24,0,0,0,0}, is deferred until its reader is known.
                if (p == std::vector<int>{0, 0, 0, p[3], 0, 0, 0, 0} && p[3] > 0) {
                    pendingPads_[outT] = PendingChannelPad{x, p, name};
                    return;
                }
            }
            // Any other pad becomes a constant zero Padding layer; for a slot that is not NCHW the
            // model's pairs are used in their own order.
            LayerParams lp;
            lp.set("paddings", DictValue::arrayInt(p.data(), static_cast<int>(p.size())));
            lp.set("type", "constant");
            lp.set("value", 0.f);
            slots_[outT] = Slot{add(name, "Padding", lp, x), 0, x.nchw, outInfo.shape};
            return;
        }
        // Works in the model's element order: a multi-pixel NCHW input is permuted to NHWC first,
        // the Reshape applied, and a 4-D result with more than one pixel permuted back to NCHW.
        case BuiltinOp::Reshape: {
            need(1);
            Slot x = slot(inputs[0]);
            if (x.nchw && spatial(x.shape) > 1) x = toNhwc(x, name);
            std::vector<int> shape = outInfo.shape;
            // Products are taken in 64-bit integers so the element counts of large shapes compare
            // without overflow.
            if (std::accumulate(shape.begin(), shape.end(), 1LL, std::multiplies<long long>()) !=
                std::accumulate(x.shape.begin(), x.shape.end(), 1LL, std::multiplies<long long>()))
                throw Unsupported("RESHAPE changes the element count");
            const bool to4d = shape.size() == 4;
            std::vector<int> dims = shape;
            // A 4-D output of one pixel is reshaped straight to NCHW {N, C, 1, 1}, since its
            // element order is the same in both layouts; e.g. 1x1x1x8 becomes dim {1, 8, 1, 1}.
            if (to4d && spatial(shape) == 1) dims = {shape[0], shape[3], 1, 1};
            LayerParams lp;
            lp.set("dim", DictValue::arrayInt(dims.data(), static_cast<int>(dims.size())));
            // The slot starts out in the model's layout with the model's shape; a 4-D result is
            // then marked or permuted into NCHW.
            Slot r{add(name, "Reshape", lp, x), 0, false, shape};
            if (to4d && spatial(shape) == 1) {
                r.nchw = true;
            } else if (to4d) {
                LayerParams pl;
                int order[] = {0, 3, 1, 2};
                pl.set("order", DictValue::arrayInt(order, 4));
                // Order {0, 3, 1, 2} takes NHWC to NCHW, restoring the layout every 4-D slot is
                // expected to have.
                r.layerId = add(fresh(name + "/to_nchw"), "Permute", pl, r);
                r.nchw = true;
            }
            slots_[outT] = r;
            return;
        }
        case BuiltinOp::Concatenation: {
            auto o = op->builtin_options_as_ConcatenationOptions();
            if (!o || inputs.empty()) throw Unsupported("malformed CONCATENATION");
            std::vector<Slot> parts;
            for (int t : inputs) parts.push_back(slot(t));
            const int rank = static_cast<int>(outInfo.shape.size());
            // A negative axis counts from the end of the output's rank, e.g. -1 with rank 4 is
            // axis 3.
            int axis = o->axis() < 0 ? o->axis() + rank : o->axis();
            const bool nchw = parts[0].nchw;
            for (const Slot& s : parts)
                if (s.nchw != nchw) throw Unsupported("CONCATENATION of mixed layouts");
            // The model's NHWC axis becomes OpenCV's NCHW axis: 0 stays 0, height 1 becomes 2,
            // width 2 becomes 3 and channels 3 become 1.
            if (nchw) axis = std::array<int, 4>{0, 2, 3, 1}[axis];
            LayerParams lp;
            lp.set("axis", axis);
            lp.name = name;
            lp.type = "Concat";
            const int id = out_.net.addLayer(name, "Concat", lp);
            for (std::size_t k = 0; k < parts.size(); ++k)
                out_.net.connect(parts[k].layerId, parts[k].output, id, static_cast<int>(k));
            Slot r{id, 0, nchw, outInfo.shape};
            slots_[outT] = activation(r, o->fused_activation_function(), name);
            return;
        }
        case BuiltinOp::Mul: {
            need(2);
            // The constant may be either operand; the other is the run-time data.
            const bool firstConst = m_.constant(inputs[0]) != nullptr;
            const int dataT = firstConst ? inputs[1] : inputs[0];
            const int constT = firstConst ? inputs[0] : inputs[1];
            Slot x = slot(dataT);
            const std::vector<float>& k = constant(constT);
            auto o = op->builtin_options_as_MulOptions();
            // A 4-D tensor only takes a scalar factor, as a full-size constant would have to be
            // multiplied in NCHW order.
            if (x.nchw && k.size() != 1) throw Unsupported("MUL of a 4-D tensor needs a scalar");
            const std::size_t n = std::accumulate(x.shape.begin(), x.shape.end(), std::size_t{1},
                                                  std::multiplies<std::size_t>());
            if (k.size() != 1 && k.size() != n) throw Unsupported("MUL by a constant of another shape");
            LayerParams lp;
            Slot r;
            if (k.size() == 1) {
                // OpenCV's Power layer with only the scale set computes scale * x.
                lp.set("scale", k[0]);
                r = Slot{add(name, "Power", lp, x), 0, x.nchw, outInfo.shape};
            } else {
                // A full-size constant goes to the custom constant-multiply layer with its own
                // cloned copy of the factors, in the model's element order.
                lp.blobs = {cv::Mat(1, static_cast<int>(k.size()), CV_32F, const_cast<float*>(k.data())).clone()};
                r = Slot{add(name, kConstMulLayer, lp, x), 0, x.nchw, outInfo.shape};
            }
            slots_[outT] = activation(r, o ? o->fused_activation_function() : 0, name);
            return;
        }
        case BuiltinOp::StridedSlice: {
            need(4);
            Slot x = slot(inputs[0]);
            auto begin = m_.intConstant(inputs[1]), end = m_.intConstant(inputs[2]), strides = m_.intConstant(inputs[3]);
            if (!begin || !end || !strides) throw Unsupported("STRIDED_SLICE needs constant bounds");
            // A slice is kept only when it leaves the tensor whole: begin 0, stride 1 and an end
            // at or past each dimension's size, e.g. an end of 2147483647 on an axis of 64.
            bool identity = outInfo.shape == x.shape;
            for (std::size_t d = 0; identity && d < x.shape.size(); ++d)
                identity = (*begin)[d] == 0 && (*strides)[d] == 1 && (*end)[d] >= x.shape[d];
            if (!identity) throw Unsupported("only whole-tensor STRIDED_SLICE is supported");
            LayerParams lp;
            // The whole-tensor slice becomes an Identity layer, so it keeps its input's layout.
            slots_[outT] = Slot{add(name, "Identity", lp, x), 0, x.nchw, outInfo.shape};
            return;
        }
        case BuiltinOp::Custom:
            addCustom(i, name, inputs, outT, outInfo);
            return;
        default:
            throw Unsupported("operator " + std::to_string(code) + " ('" + name + "') is not supported");
        }
    }

    // The three face mesh operators become the custom layers; each needs operator version 2 and
    // takes its settings from flexbuffer options.
    void addCustom(int i, const std::string& name, const std::vector<int>& inputs, int outT, const TensorInfo& outInfo) {
        const std::string custom = m_.customName(i);
        const tflm::Operator* op = m_.op(i);
        if (m_.opVersion(i) != 2) throw Unsupported("custom operator " + custom + " must be version 2");
        flexbuffers::Map options = flexbuffers::Map::EmptyMap();
        // The options are verified before they are read; without options the map stays empty and
        // every required option lookup below throws.
        if (op->custom_options() && op->custom_options()->size() > 0) {
            const auto* data = op->custom_options()->data();
            const std::size_t size = op->custom_options()->size();
            if (!flexbuffers::VerifyBuffer(data, size)) throw Unsupported("corrupt options of " + custom);
            auto root = flexbuffers::GetRoot(data, size);
            if (!root.IsMap()) throw Unsupported("options of " + custom + " are not a map");
            options = root.AsMap();
        }
        // Accepts signed or unsigned integers, read as 32-bit.
        auto intOpt = [&](const char* key) {
            auto v = options[key];
            if (!v.IsInt() && !v.IsUInt()) throw Unsupported(custom + " lacks option " + key);
            return v.AsInt32();
        };
        // Accepts any number, so integer-valued options are read as floats too.
        auto floatOpt = [&](const char* key) {
            auto v = options[key];
            if (!v.IsNumeric()) throw Unsupported(custom + " lacks option " + key);
            return v.AsFloat();
        };
        LayerParams lp;
        if (custom == "Landmarks2TransformMatrix") {
            if (inputs.size() != 1) throw Unsupported("Landmarks2TransformMatrix takes one input");
            Slot x = slot(inputs[0]);
            // The landmarks arrive as [1, N, 3] in the model's own layout, never as an NCHW slot.
            if (x.nchw || x.shape.size() != 3 || x.shape[2] != 3) throw Unsupported("Landmarks2TransformMatrix needs [1, N, 3]");
            const int count = x.shape[1];
            // The subset may be stored as a typed or an untyped flexbuffer vector; both are read
            // element by element as 32-bit integers.
            auto subsetRef = options["subset_idxs"];
            if (!subsetRef.IsVector() && !subsetRef.IsTypedVector()) throw Unsupported("Landmarks2TransformMatrix lacks subset_idxs");
            std::vector<int> subset;
            if (subsetRef.IsTypedVector()) {
                auto vec = subsetRef.AsTypedVector();
                for (std::size_t k = 0; k < vec.size(); ++k) subset.push_back(vec[k].AsInt32());
            } else {
                auto vec = subsetRef.AsVector();
                for (std::size_t k = 0; k < vec.size(); ++k) subset.push_back(vec[k].AsInt32());
            }
            const int left = intOpt("left_rotation_idx"), right = intOpt("right_rotation_idx");
            subset.push_back(left); // bounds-checked together below; dropped again
            subset.push_back(right);
            for (int s : subset)
                if (s < 0 || s >= count) throw Unsupported("Landmarks2TransformMatrix index out of range");
            // Drops the two rotation indices appended for the range check, leaving the subset as
            // the model lists it.
            subset.resize(subset.size() - 2);
            if (subset.empty()) throw Unsupported("Landmarks2TransformMatrix has an empty subset");
            const int ow = intOpt("output_width"), oh = intOpt("output_height");
            const float sx = floatOpt("scale_x"), sy = floatOpt("scale_y");
            // Written as !(sx > 0) so that a NaN scale is refused as well as zero and negative
            // ones.
            if (ow <= 0 || oh <= 0 || !(sx > 0) || !(sy > 0)) throw Unsupported("Landmarks2TransformMatrix options out of range");
            lp.set("subset", DictValue::arrayInt(subset.data(), static_cast<int>(subset.size())));
            lp.set("left_index", left);
            lp.set("right_index", right);
            // The target rotation is optional and defaults to 0 radians.
            lp.set("target_rotation", options["target_rotation_radians"].IsNumeric() ? floatOpt("target_rotation_radians") : 0.f);
            lp.set("output_width", ow);
            lp.set("output_height", oh);
            lp.set("scale_x", sx);
            lp.set("scale_y", sy);
            slots_[outT] = Slot{add(name, kLandmarksToMatrixLayer, lp, x), 0, false, outInfo.shape};
        } else if (custom == "TransformTensorBilinear") {
            if (inputs.size() != 2) throw Unsupported("TransformTensorBilinear takes two inputs");
            Slot x = slot(inputs[0]), mtx = slot(inputs[1]);
            // The image must be a 4-D NCHW slot and the matrix a rank-3 tensor.
            if (!x.nchw || mtx.shape.size() != 3) throw Unsupported("TransformTensorBilinear needs a 4-D tensor and a matrix");
            const int ow = intOpt("output_width"), oh = intOpt("output_height");
            // The declared output must be 1xOHxOWxC with the options' size and the input's channel
            // count; the layer's result is then marked NCHW.
            if (ow <= 0 || oh <= 0 || outInfo.shape != std::vector<int>{1, oh, ow, x.shape[3]})
                throw Unsupported("TransformTensorBilinear output does not match its options");
            lp.set("output_width", ow);
            lp.set("output_height", oh);
            lp.name = name;
            lp.type = kTransformTensorLayer;
            const int id = out_.net.addLayer(name, kTransformTensorLayer, lp);
            out_.net.connect(x.layerId, x.output, id, 0);
            out_.net.connect(mtx.layerId, mtx.output, id, 1);
            slots_[outT] = Slot{id, 0, true, outInfo.shape};
        } else if (custom == "TransformLandmarks") {
            if (inputs.size() != 2) throw Unsupported("TransformLandmarks takes two inputs");
            Slot x = slot(inputs[0]), mtx = slot(inputs[1]);
            if (x.nchw || x.shape.size() != 3 || x.shape[2] != 2) throw Unsupported("TransformLandmarks needs [1, N, 2]");
            // The dimensions option is optional; when it is an integer it must be 2, matching the
            // [1, N, 2] points.
            if (options["dimensions"].IsInt() && intOpt("dimensions") != 2) throw Unsupported("TransformLandmarks needs 2-D points");
            lp.name = name;
            lp.type = kTransformLandmarksLayer;
            const int id = out_.net.addLayer(name, kTransformLandmarksLayer, lp);
            out_.net.connect(x.layerId, x.output, id, 0);
            out_.net.connect(mtx.layerId, mtx.output, id, 1);
            slots_[outT] = Slot{id, 0, false, outInfo.shape};
        } else {
            throw Unsupported("custom operator '" + custom + "' is not supported");
        }
    }
};

} // namespace

// Feeds the blob under the input's name and asks for every output layer by name, so the outputs
// come back in outputNames order.
std::vector<cv::Mat> BuiltNet::run(const cv::Mat& nchwInput) {
    net.setInput(nchwInput, inputName);
    std::vector<cv::Mat> outs;
    net.forward(outs, outputNames);
    return outs;
}

// Builds the network and selects OpenCV's own backend on the CPU. Unsupported and OpenCV's
// exceptions become an error message and an empty result; other exceptions propagate to the
// caller.
std::optional<BuiltNet> buildNet(const TfliteModel& model, std::string* error) {
    BuiltNet out;
    try {
        Builder(model, out).build();
        out.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        out.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    } catch (const Unsupported& e) {
        if (error) *error = e.what();
        return std::nullopt;
    } catch (const cv::Exception& e) {
        if (error) *error = std::string("OpenCV refused the network: ") + e.what();
        return std::nullopt;
    }
    return out;
}

} // namespace facelandmarker
