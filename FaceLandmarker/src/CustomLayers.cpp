/*
 * Implements the face mesh's custom operators as plain functions and wraps each in an OpenCV dnn
 * Layer subclass. Each layer's constructor reads its LayerParams, getMemoryShapes declares the
 * output shape before memory is allocated, and forward unpacks the Mats and calls the matching
 * function. The tensor and landmark transforms take their 4x4 matrix as the second input, in the
 * form LandmarksToMatrixLayer produces. registerCustomLayers must run before a network using these
 * type names is loaded, so the factory can build them.
 */
#include "CustomLayers.h"

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/layer.details.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace facelandmarker {

// Finds the angle of the line from the left to the right landmark and rotates every point by
// rotation, so that line ends at targetRotation (0 makes it level). It then takes the bounding box
// of the subset in that rotated frame and builds the matrix that maps the output grid onto the
// grown box.
void matrixFromLandmarks(const MatrixFromLandmarksParams& p, const float* lm, int count, float out[16]) {
    // An index outside [0, count) reads as 0, so a bad index gives the point (0, 0) instead of
    // reading past the array.
    auto at = [&](int i, int k) { return (i >= 0 && i < count) ? lm[i * 3 + k] : 0.f; };
    const float rotation =
        p.targetRotation - std::atan2(at(p.rightIndex, 1) - at(p.leftIndex, 1), at(p.rightIndex, 0) - at(p.leftIndex, 0));
    const float c = std::cos(rotation), s = std::sin(rotation);
    // Box of the subset in the levelled frame.
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    // The first subset point seeds the box; with an empty subset the box stays at zero, and both
    // scales come out 0.
    bool first = true;
    for (int i : p.subset) {
        const float x = at(i, 0), y = at(i, 1);
        const float rx = c * x - s * y, ry = s * x + c * y;
        if (first) {
            minX = maxX = rx;
            minY = maxY = ry;
            first = false;
        }
        minX = std::min(minX, rx);
        maxX = std::max(maxX, rx);
        minY = std::min(minY, ry);
        maxY = std::max(maxY, ry);
    }
    const float midX = (minX + maxX) / 2, midY = (minY + maxY) / 2;
    // Box centre back in the landmark frame (inverse rotation).
    const float cx = c * midX + s * midY, cy = -s * midX + c * midY;
    // Box size per output pixel: a box 100 wide with scaleX 1.5 and outputWidth 192 gives sx = 150
    // / 192 ≈ 0.78.
    const float sx = p.scaleX * (maxX - minX) / p.outputWidth;
    const float sy = p.scaleY * (maxY - minY) / p.outputHeight;
    // M = T(centre) * R(-rotation) * S(sx, sy) * T(-outW/2, -outH/2), as a row-major 4x4.
    const float a00 = c * sx, a01 = s * sy, a10 = -s * sx, a11 = c * sy;
    const float tx = -p.outputWidth / 2.f, ty = -p.outputHeight / 2.f;
    const float m[16] = {a00, a01, 0, a00 * tx + a01 * ty + cx,
                         a10, a11, 0, a10 * tx + a11 * ty + cy,
                         0,   0,   1, 0,
                         0,   0,   0, 1};
    std::copy(m, m + 16, out);
}

// Planar layout: each channel is a height x width plane, and only one batch is read. Each output
// pixel is mapped through m into the input and bilinearly interpolated from its four neighbours.
void transformTensorBilinear(const float* input, int channels, int height, int width, const float m[16],
                             float* output, int outHeight, int outWidth) {
    // Sample at pixel centres: shift by half a pixel on both sides of the mapping.
    const float x0 = m[0], x1 = m[1], x3 = m[3] + m[0] * 0.5f + m[1] * 0.5f - 0.5f;
    const float y0 = m[4], y1 = m[5], y3 = m[7] + m[4] * 0.5f + m[5] * 0.5f - 0.5f;
    const std::size_t plane = static_cast<std::size_t>(height) * width;
    const std::size_t outPlane = static_cast<std::size_t>(outHeight) * outWidth;
    for (int oy = 0; oy < outHeight; ++oy) {
        for (int ox = 0; ox < outWidth; ++ox) {
            const float tx = x0 * ox + x1 * oy + x3;
            const float ty = y0 * ox + y1 * oy + y3;
            const std::size_t o = static_cast<std::size_t>(oy) * outWidth + ox;
            // The negated test also sends NaN coordinates to the zero branch, since every
            // comparison with NaN is false.
            if (!(tx >= 0 && tx <= width - 1 && ty >= 0 && ty <= height - 1)) {
                for (int ch = 0; ch < channels; ++ch) output[ch * outPlane + o] = 0;
                continue;
            }
            const int fx = static_cast<int>(std::floor(tx)), fy = static_cast<int>(std::floor(ty));
            const float rx = tx - fx, ry = ty - fy;
            // A pixel on the last column or row has no right or lower neighbour; those read as 0,
            // but tx == width - 1 gives rx = 0, so they carry no weight there.
            const bool hasRight = fx + 1 < width, hasBelow = fy + 1 < height;
            const std::size_t i11 = static_cast<std::size_t>(fy) * width + fx;
            for (int ch = 0; ch < channels; ++ch) {
                const float* p = input + ch * plane;
                const float q11 = p[i11];
                const float q21 = hasRight ? p[i11 + 1] : 0.f;
                const float q12 = hasBelow ? p[i11 + width] : 0.f;
                const float q22 = hasRight && hasBelow ? p[i11 + width + 1] : 0.f;
                const float upper = (1 - rx) * q11 + rx * q21;
                const float lower = (1 - rx) * q12 + rx * q22;
                output[ch * outPlane + o] = ry * lower + (1 - ry) * upper;
            }
        }
    }
}

// Applies only the 2D affine part of m (rows 0 and 1); points are interleaved x, y pairs. Both
// coordinates are read before either is written, so out may be the same array as points.
void transformLandmarks(const float* points, int count, const float m[16], float* out) {
    for (int i = 0; i < count; ++i) {
        const float x = points[2 * i], y = points[2 * i + 1];
        out[2 * i] = m[0] * x + m[1] * y + m[3];
        out[2 * i + 1] = m[4] * x + m[5] * y + m[7];
    }
}

namespace {

using cv::dnn::Layer;
using cv::dnn::LayerParams;
using cv::dnn::MatShape;

// A missing key gives an empty list.
std::vector<int> intList(const LayerParams& params, const char* key) {
    std::vector<int> out;
    if (!params.has(key)) return out;
    const cv::dnn::DictValue& v = params.get(key);
    for (int i = 0; i < v.size(); ++i) out.push_back(v.get<int>(i));
    return out;
}

class LandmarksToMatrixLayer : public Layer {
public:
    // Only target_rotation has a default (0); the other keys are read without one.
    explicit LandmarksToMatrixLayer(const LayerParams& params) : Layer(params) {
        p_.subset = intList(params, "subset");
        p_.leftIndex = params.get<int>("left_index");
        p_.rightIndex = params.get<int>("right_index");
        p_.targetRotation = params.get<float>("target_rotation", 0.f);
        p_.outputWidth = params.get<int>("output_width");
        p_.outputHeight = params.get<int>("output_height");
        p_.scaleX = params.get<float>("scale_x");
        p_.scaleY = params.get<float>("scale_y");
    }
    static cv::Ptr<Layer> create(LayerParams& params) { return cv::makePtr<LandmarksToMatrixLayer>(params); }
    bool getMemoryShapes(const std::vector<MatShape>&, const int, std::vector<MatShape>& outputs,
                         std::vector<MatShape>&) const override {
        // Always a single 1x4x4 matrix, whatever the number of landmarks; false means the output
        // gets its own buffer.
        outputs.assign(1, MatShape{1, 4, 4});
        return false;
    }
    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr, cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArr.getMatVector(inputs);
        outputsArr.getMatVector(outputs);
        // The input is read as flat x, y, z triples whatever its declared shape.
        const int count = static_cast<int>(inputs[0].total() / 3);
        matrixFromLandmarks(p_, inputs[0].ptr<float>(), count, outputs[0].ptr<float>());
    }

private:
    MatrixFromLandmarksParams p_;
};

class TransformTensorLayer : public Layer {
public:
    explicit TransformTensorLayer(const LayerParams& params)
        : Layer(params), outW_(params.get<int>("output_width")), outH_(params.get<int>("output_height")) {}
    static cv::Ptr<Layer> create(LayerParams& params) { return cv::makePtr<TransformTensorLayer>(params); }
    bool getMemoryShapes(const std::vector<MatShape>& inputs, const int, std::vector<MatShape>& outputs,
                         std::vector<MatShape>&) const override {
        // The channel count (axis 1) is kept, and the spatial size comes from output_width and
        // output_height.
        outputs.assign(1, MatShape{1, inputs[0][1], outH_, outW_});
        return false;
    }
    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr, cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArr.getMatVector(inputs);
        outputsArr.getMatVector(outputs);
        const cv::Mat& x = inputs[0];
        // size[1..3] are C, H, W of the NCHW input; only the first batch item is sampled.
        // inputs[1] holds the 4x4 matrix.
        transformTensorBilinear(x.ptr<float>(), x.size[1], x.size[2], x.size[3], inputs[1].ptr<float>(),
                                outputs[0].ptr<float>(), outH_, outW_);
    }

private:
    int outW_, outH_;
};

// A layer whose one output has the shape of its first input.
class SameShapeLayer : public Layer {
public:
    explicit SameShapeLayer(const LayerParams& params) : Layer(params) {}
    bool getMemoryShapes(const std::vector<MatShape>& inputs, const int, std::vector<MatShape>& outputs,
                         std::vector<MatShape>&) const override {
        outputs.assign(1, inputs[0]);
        return false;
    }
};

class TransformLandmarksLayer : public SameShapeLayer {
public:
    explicit TransformLandmarksLayer(const LayerParams& params) : SameShapeLayer(params) {}
    static cv::Ptr<Layer> create(LayerParams& params) { return cv::makePtr<TransformLandmarksLayer>(params); }
    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr, cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArr.getMatVector(inputs);
        outputsArr.getMatVector(outputs);
        // The point count is total / 2: one x, y pair per landmark.
        transformLandmarks(inputs[0].ptr<float>(), static_cast<int>(inputs[0].total() / 2), inputs[1].ptr<float>(),
                           outputs[0].ptr<float>());
    }
};

// Element-wise product with a constant of the same element count (blobs[0]).
class ConstMulLayer : public SameShapeLayer {
public:
    explicit ConstMulLayer(const LayerParams& params) : SameShapeLayer(params) {}
    static cv::Ptr<Layer> create(LayerParams& params) { return cv::makePtr<ConstMulLayer>(params); }
    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr, cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArr.getMatVector(inputs);
        outputsArr.getMatVector(outputs);
        const float* a = inputs[0].ptr<float>();
        const float* k = blobs[0].ptr<float>();
        float* o = outputs[0].ptr<float>();
        const std::size_t n = inputs[0].total();
        const std::size_t kn = blobs[0].total();
        // A one-element constant is broadcast; otherwise blobs[0] is indexed element by element.
        for (std::size_t i = 0; i < n; ++i) o[i] = a[i] * k[kn == 1 ? 0 : i];
    }
};

class SpatialPadLayer : public Layer {
public:
    explicit SpatialPadLayer(const LayerParams& params) : Layer(params) {
        // Order is top, bottom, left, right; at() throws if fewer than four values were given.
        const auto p = intList(params, "pads");
        top_ = p.at(0), bottom_ = p.at(1), left_ = p.at(2), right_ = p.at(3);
    }
    static cv::Ptr<Layer> create(LayerParams& params) { return cv::makePtr<SpatialPadLayer>(params); }
    bool getMemoryShapes(const std::vector<MatShape>& inputs, const int, std::vector<MatShape>& outputs,
                         std::vector<MatShape>&) const override {
        MatShape s = inputs[0];
        // E.g. [1, 16, 64, 64] with pads 1, 1, 1, 1 becomes [1, 16, 66, 66].
        s[2] += top_ + bottom_;
        s[3] += left_ + right_;
        outputs.assign(1, s);
        return false;
    }
    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr, cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArr.getMatVector(inputs);
        outputsArr.getMatVector(outputs);
        const cv::Mat& x = inputs[0];
        cv::Mat& y = outputs[0];
        const int planes = x.size[0] * x.size[1], h = x.size[2], w = x.size[3];
        const int oh = y.size[2], ow = y.size[3];
        const float* src = x.ptr<float>();
        float* dst = y.ptr<float>();
        // The whole output is zeroed first, so the border stays 0. Each input row is then copied
        // to row r + top_, column left_, of its plane; planes covers batch times channels.
        std::fill(dst, dst + static_cast<std::size_t>(planes) * oh * ow, 0.f);
        for (int p = 0; p < planes; ++p)
            for (int r = 0; r < h; ++r)
                std::copy_n(src + (static_cast<std::size_t>(p) * h + r) * w, w,
                            dst + (static_cast<std::size_t>(p) * oh + r + top_) * ow + left_);
    }

private:
    int top_, bottom_, left_, right_;
};

} // namespace

// std::call_once makes concurrent first calls register each type exactly once.
void registerCustomLayers() {
    static std::once_flag once;
    std::call_once(once, [] {
        cv::dnn::LayerFactory::registerLayer(kLandmarksToMatrixLayer, LandmarksToMatrixLayer::create);
        cv::dnn::LayerFactory::registerLayer(kTransformTensorLayer, TransformTensorLayer::create);
        cv::dnn::LayerFactory::registerLayer(kTransformLandmarksLayer, TransformLandmarksLayer::create);
        cv::dnn::LayerFactory::registerLayer(kConstMulLayer, ConstMulLayer::create);
        cv::dnn::LayerFactory::registerLayer(kSpatialPadLayer, SpatialPadLayer::create);
    });
}

} // namespace facelandmarker
