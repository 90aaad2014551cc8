/*
 * Evaluates a TFLite model graph operator by operator in plain float NHWC arithmetic, producing
 * the values the tests compare other implementations with. runReference keeps every computed
 * tensor in a map keyed by tensor index, seeded with the graph's first input, and copies constants
 * in from the model the first time an operator reads them. Each operator gets a zero-filled output
 * with the shape the model declares, is evaluated by one case of a single switch, and is stored
 * before the next operator runs, so the model's operator order must already be a valid evaluation
 * order. Operators or custom names it does not know raise std::runtime_error.
 */
#include "facelandmarker/ReferenceInterpreter.h"

#include "CustomOperators.h"
#include "tflite_subset_generated.h"

#include <flatbuffers/flexbuffers.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace fltest {

using facelandmarker::BuiltinOp;
using facelandmarker::TfliteModel;

namespace {

// Element count of a shape, as the product of its dimensions; an empty shape gives 1, as for a
// scalar.
std::size_t count(const std::vector<int>& s) {
    std::size_t n = 1;
    for (int d : s) n *= static_cast<std::size_t>(d);
    return n;
}

// Applies a fused activation code: only RELU and RELU6 change the value, and every other code
// passes it through unchanged.
float act(float v, int fused) {
    if (fused == tflm::ActivationFunctionType_RELU) return std::max(0.f, v);
    if (fused == tflm::ActivationFunctionType_RELU6) return std::clamp(v, 0.f, 6.f);
    return v;
}

// SAME or VALID padding at the start of one axis.
int padBefore(int padding, int in, int out, int k, int stride, int dil) {
    // VALID, and any code other than SAME, never pads.
    if (padding != tflm::Padding_SAME) return 0;
    // Rows or columns the kernel reaches past the input, never negative. With in 5, out 3, kernel
    // 3, stride 2 and dilation 1 this is (3-1)*2 + (3-1)*1 + 1 - 5 = 2.
    const int total = std::max(0, (out - 1) * stride + (k - 1) * dil + 1 - in);
    // Integer halving puts an odd extra row after the data: in 4, out 2, kernel 3 and stride 2
    // give a total of 1, and 0 of it goes before.
    return total / 2;
}

} // namespace

std::vector<RefTensor> runReference(const TfliteModel& m, const RefTensor& input) {
    // Computed and loaded tensors by index. std::map keeps references to its elements valid across
    // insertions, so a reference returned by get stays usable while later get calls add constants.
    std::map<int, RefTensor> t;
    t[m.graphInputs()[0]] = input;
    // Returns a computed tensor, or copies the model's constant for that index into the map on
    // first use. An index that is neither throws and names the tensor.
    auto get = [&](int i) -> const RefTensor& {
        auto it = t.find(i);
        if (it != t.end()) return it->second;
        const std::vector<float>* c = m.constant(i);
        if (!c) throw std::runtime_error("reference: missing tensor " + m.tensor(i).name);
        t[i] = RefTensor{m.tensor(i).shape, *c};
        return t[i];
    };
    for (int i = 0; i < m.operatorCount(); ++i) {
        const auto in = m.opInputs(i);
        // Only the first output of each operator is computed and stored.
        const int outIndex = m.opOutputs(i)[0];
        RefTensor out{m.tensor(outIndex).shape, {}};
        // The output starts as zeros: Pad relies on this for its border, and
        // TransformTensorBilinear relies on it for points that fall outside the image.
        out.data.assign(count(out.shape), 0.f);
        const tflm::Operator* op = m.op(i);
        switch (static_cast<BuiltinOp>(m.opCode(i))) {
        // Skips the store at the end of the loop, so the Dequantize output never enters the map
        // and a later read of it goes through get's constant lookup.
        case BuiltinOp::Dequantize: continue;
        case BuiltinOp::Conv2D:
        case BuiltinOp::DepthwiseConv2D: {
            const bool dw = m.opCode(i) == int(BuiltinOp::DepthwiseConv2D);
            const RefTensor& x = get(in[0]);
            const RefTensor& w = get(in[1]);
            const RefTensor& b = get(in[2]);
            int padding, sw, sh, dlw, dlh, fused;
            if (dw) {
                auto o = op->builtin_options_as_DepthwiseConv2DOptions();
                padding = o->padding(), sw = o->stride_w(), sh = o->stride_h(), dlw = o->dilation_w_factor(),
                dlh = o->dilation_h_factor(), fused = o->fused_activation_function();
            } else {
                auto o = op->builtin_options_as_Conv2DOptions();
                padding = o->padding(), sw = o->stride_w(), sh = o->stride_h(), dlw = o->dilation_w_factor(),
                dlh = o->dilation_h_factor(), fused = o->fused_activation_function();
            }
            const int H = x.shape[1], W = x.shape[2], C = x.shape[3];
            const int OH = out.shape[1], OW = out.shape[2], OC = out.shape[3];
            const int KH = w.shape[1], KW = w.shape[2];
            const int pt = padBefore(padding, H, OH, KH, sh, dlh), pl = padBefore(padding, W, OW, KW, sw, dlw);
            // Depthwise channel multiplier: each input channel feeds OC / C output channels. For
            // example, C 3 and OC 6 give 2, so output channel 5 reads input channel 5 / 2 = 2.
            const int mult = dw ? OC / C : 1;
            for (int oy = 0; oy < OH; ++oy)
                for (int ox = 0; ox < OW; ++ox)
                    for (int oc = 0; oc < OC; ++oc) {
                        // Each output value starts from the bias of its channel.
                        float s = b.data[oc];
                        for (int ky = 0; ky < KH; ++ky) {
                            // Input row for this tap. Taps that land in the padding contribute
                            // nothing and are never read.
                            const int iy = oy * sh - pt + ky * dlh;
                            if (iy < 0 || iy >= H) continue;
                            for (int kx = 0; kx < KW; ++kx) {
                                const int ix = ox * sw - pl + kx * dlw;
                                if (ix < 0 || ix >= W) continue;
                                const float* px = &x.data[(static_cast<std::size_t>(iy) * W + ix) * C];
                                if (dw) {
                                    // Depthwise weights are indexed as [ky][kx][oc] behind a
                                    // single leading dimension, with one weight per output
                                    // channel.
                                    s += px[oc / mult] * w.data[(ky * KW + kx) * OC + oc];
                                } else {
                                    // Regular weights are indexed as [oc][ky][kx][ic], so the ic
                                    // loop walks one contiguous run of C weights against the C
                                    // channels of the input pixel.
                                    const float* pw = &w.data[((static_cast<std::size_t>(oc) * KH + ky) * KW + kx) * C];
                                    for (int ic = 0; ic < C; ++ic) s += px[ic] * pw[ic];
                                }
                            }
                        }
                        // The activation is applied once, after the bias and all taps have been
                        // summed.
                        out.data[(static_cast<std::size_t>(oy) * OW + ox) * OC + oc] = act(s, fused);
                    }
            break;
        }
        case BuiltinOp::MaxPool2D: {
            const RefTensor& x = get(in[0]);
            auto o = op->builtin_options_as_Pool2DOptions();
            const int W = x.shape[2], C = x.shape[3], OH = out.shape[1], OW = out.shape[2];
            for (int oy = 0; oy < OH; ++oy)
                for (int ox = 0; ox < OW; ++ox)
                    for (int c = 0; c < C; ++c) {
                        // Starts below any value so the first in-range tap wins. A window with no
                        // tap inside the input would leave -infinity.
                        float best = -INFINITY;
                        for (int ky = 0; ky < o->filter_height(); ++ky)
                            for (int kx = 0; kx < o->filter_width(); ++kx) {
                                const int iy = oy * o->stride_h() + ky, ix = ox * o->stride_w() + kx;
                                // Windows start at oy*stride with no padding offset, and taps past
                                // the bottom or right edge are skipped.
                                if (iy < x.shape[1] && ix < W) best = std::max(best, x.data[(static_cast<std::size_t>(iy) * W + ix) * C + c]);
                            }
                        out.data[(static_cast<std::size_t>(oy) * OW + ox) * C + c] = act(best, o->fused_activation_function());
                    }
            break;
        }
        case BuiltinOp::Add: {
            const RefTensor& a = get(in[0]);
            const RefTensor& b = get(in[1]);
            auto o = op->builtin_options_as_AddOptions();
            // Element-wise, with both inputs the same size as the output. When the options are
            // absent the code falls back to 0, which act passes through.
            for (std::size_t k = 0; k < out.data.size(); ++k)
                out.data[k] = act(a.data[k] + b.data[k], o ? o->fused_activation_function() : 0);
            break;
        }
        case BuiltinOp::Mul: {
            const RefTensor& a = get(in[0]);
            const RefTensor& b = get(in[1]);
            // Broadcasting covers only a single-element operand, which is reused for every k.
            // Otherwise both operands are read at the same flat index.
            for (std::size_t k = 0; k < out.data.size(); ++k)
                out.data[k] = a.data[a.data.size() == 1 ? 0 : k] * b.data[b.data.size() == 1 ? 0 : k];
            break;
        }
        case BuiltinOp::Relu: {
            const RefTensor& a = get(in[0]);
            for (std::size_t k = 0; k < out.data.size(); ++k) out.data[k] = std::max(0.f, a.data[k]);
            break;
        }
        case BuiltinOp::Prelu: {
            const RefTensor& a = get(in[0]);
            const RefTensor& alpha = get(in[1]);
            // alpha is broadcast along the last axis. With 16 values, flat element k uses alpha[k
            // % 16], which is its channel when the tensor has 16 channels.
            const std::size_t C = alpha.data.size();
            for (std::size_t k = 0; k < out.data.size(); ++k)
                out.data[k] = a.data[k] >= 0 ? a.data[k] : a.data[k] * alpha.data[k % C];
            break;
        }
        case BuiltinOp::Pad: {
            const RefTensor& a = get(in[0]);
            // The paddings constant is read flat as before/after pairs per dimension, so p[2],
            // p[4] and p[6] are the amounts before height, width and channels. The after-padding
            // shows only in the output shape, and the zeros already in out form the border.
            auto p = *m.intConstant(in[1]);
            const int H = a.shape[1], W = a.shape[2], C = a.shape[3];
            const int OW = out.shape[2], OC = out.shape[3];
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    for (int c = 0; c < C; ++c)
                        out.data[(static_cast<std::size_t>(y + p[2]) * OW + (x + p[4])) * OC + c + p[6]] =
                            a.data[(static_cast<std::size_t>(y) * W + x) * C + c];
            break;
        }
        // Both keep the element order, so the data is copied unchanged under the output's shape.
        case BuiltinOp::Reshape:
        case BuiltinOp::StridedSlice: // only whole-tensor slices occur
            out.data = get(in[0]).data;
            break;
        case BuiltinOp::Concatenation: {
            auto o = op->builtin_options_as_ConcatenationOptions();
            const int rank = static_cast<int>(out.shape.size());
            // A negative axis counts from the end: -1 on a rank-4 output is 3.
            const int axis = o->axis() < 0 ? o->axis() + rank : o->axis();
            // outer is the product of the dimensions before the axis. For each of those rows,
            // every input contributes one contiguous chunk, in input order. For example, inputs
            // [1,4,2] and [1,4,4] on axis 2 give outer 4, with chunks of 2 and 4 alternating.
            std::size_t outer = 1;
            for (int d = 0; d < axis; ++d) outer *= out.shape[d];
            std::size_t pos = 0;
            for (std::size_t r = 0; r < outer; ++r)
                for (int part : in) {
                    const RefTensor& a = get(part);
                    const std::size_t chunk = a.data.size() / outer;
                    std::copy_n(a.data.begin() + r * chunk, chunk, out.data.begin() + pos);
                    pos += chunk;
                }
            break;
        }
        case BuiltinOp::Custom: {
            const std::string name = m.customName(i);
            // Options are a FlexBuffers map. An operator without options gets an empty map to look
            // its keys up in.
            auto opts = op->custom_options() && op->custom_options()->size() > 0
                            ? flexbuffers::GetRoot(op->custom_options()->data(), op->custom_options()->size()).AsMap()
                            : flexbuffers::Map::EmptyMap();
            if (name == "Landmarks2TransformMatrix") {
                facelandmarker::MatrixFromLandmarksParams p;
                auto s = opts["subset_idxs"].AsTypedVector();
                for (std::size_t k = 0; k < s.size(); ++k) p.subset.push_back(s[k].AsInt32());
                p.leftIndex = opts["left_rotation_idx"].AsInt32();
                p.rightIndex = opts["right_rotation_idx"].AsInt32();
                p.targetRotation = opts["target_rotation_radians"].AsFloat();
                p.outputWidth = opts["output_width"].AsInt32();
                p.outputHeight = opts["output_height"].AsInt32();
                p.scaleX = opts["scale_x"].AsFloat();
                p.scaleY = opts["scale_y"].AsFloat();
                const RefTensor& lm = get(in[0]);
                // The landmark count passed is the second dimension of the landmark tensor, and
                // the matrix is written straight into the zeroed output.
                facelandmarker::matrixFromLandmarks(p, lm.data.data(), lm.shape[1], out.data.data());
            } else if (name == "TransformTensorBilinear") {
                // NHWC, straight from the definition: sample (x + 0.5, y + 0.5) through the matrix, minus 0.5.
                const RefTensor& x = get(in[0]);
                // The matrix is read as the first two rows of a row-major 4x4 matrix: entries 0, 1
                // and 3, then 4, 5 and 7, skipping the z column.
                const float* mt = get(in[1]).data.data();
                const int H = x.shape[1], W = x.shape[2], C = x.shape[3], OH = out.shape[1], OW = out.shape[2];
                for (int oy = 0; oy < OH; ++oy)
                    for (int ox = 0; ox < OW; ++ox) {
                        // With the identity matrix, output pixel (0,0) samples 0.5 - 0.5 = 0,
                        // which is exactly input pixel (0,0).
                        const float sx = mt[0] * (ox + 0.5f) + mt[1] * (oy + 0.5f) + mt[3] - 0.5f;
                        const float sy = mt[4] * (ox + 0.5f) + mt[5] * (oy + 0.5f) + mt[7] - 0.5f;
                        // Points outside the input keep the zero the output started with.
                        if (sx < 0 || sy < 0 || sx > W - 1 || sy > H - 1) continue;
                        const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
                        const float fx = sx - x0, fy = sy - y0;
                        auto at = [&](int yy, int xx, int c) {
                            // The bounds check covers a point exactly on the last row or column.
                            // At sx = W - 1, x0 + 1 is W, so that neighbour reads as 0 and is
                            // weighted by fx = 0.
                            return (yy < H && xx < W) ? x.data[(static_cast<std::size_t>(yy) * W + xx) * C + c] : 0.f;
                        };
                        for (int c = 0; c < C; ++c)
                            out.data[(static_cast<std::size_t>(oy) * OW + ox) * C + c] =
                                (1 - fy) * ((1 - fx) * at(y0, x0, c) + fx * at(y0, x0 + 1, c)) +
                                fy * ((1 - fx) * at(y0 + 1, x0, c) + fx * at(y0 + 1, x0 + 1, c));
                    }
            } else if (name == "TransformLandmarks") {
                const RefTensor& p = get(in[0]);
                const float* mt = get(in[1]).data.data();
                for (int k = 0; k < p.shape[1]; ++k) {
                    // Landmarks are read as interleaved x, y pairs, two floats each, and mapped
                    // through the same two matrix rows as the bilinear transform.
                    const float x = p.data[2 * k], y = p.data[2 * k + 1];
                    out.data[2 * k] = mt[0] * x + mt[1] * y + mt[3];
                    out.data[2 * k + 1] = mt[4] * x + mt[5] * y + mt[7];
                }
            } else {
                throw std::runtime_error("reference: unknown custom operator " + name);
            }
            break;
        }
        default:
            throw std::runtime_error("reference: unknown operator " + std::to_string(m.opCode(i)));
        }
        // Stored only after the switch, so a case that throws leaves nothing for this index.
        t[outIndex] = std::move(out);
    }
    std::vector<RefTensor> outs;
    // Outputs are copied out in graph order. An output that was never computed must exist as a
    // constant, or get throws.
    for (int o : m.graphOutputs()) outs.push_back(get(o));
    return outs;
}

} // namespace fltest
