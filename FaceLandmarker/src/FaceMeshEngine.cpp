#include "FaceMeshEngine.h"

#include <cstring>
#include <mutex>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <cmath>

namespace facelandmarker {

namespace {

constexpr int kDetectorSize = 128;
constexpr int kMeshSize = 192;
constexpr int kMeshPoints = 468;
constexpr int kAllPoints = 478;
constexpr float kNmsThreshold = 0.3f;
constexpr float kRoiScale = 1.5f; // crop side relative to the detector's box

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

float sigmoid(float x) {
    x = std::clamp(x, -100.f, 100.f);
    return 1.f / (1.f + std::exp(-x));
}

// SSD anchors of the short-range detector: strides 8, 16, 16, 16 with two anchors per cell and layer;
// layers of one stride share a grid. Fixed anchor size, so only centres matter.
std::vector<std::array<float, 2>> makeAnchors() {
    std::vector<std::array<float, 2>> anchors;
    const int strides[] = {8, 16, 16, 16};
    int layer = 0;
    while (layer < 4) {
        int perCell = 0;
        int last = layer;
        while (last < 4 && strides[last] == strides[layer]) {
            perCell += 2;
            ++last;
        }
        const int grid = kDetectorSize / strides[layer];
        for (int y = 0; y < grid; ++y)
            for (int x = 0; x < grid; ++x)
                for (int k = 0; k < perCell; ++k) anchors.push_back({(x + 0.5f) / grid, (y + 0.5f) / grid});
        layer = last;
    }
    return anchors;
}

float iou(const Detection& a, const Detection& b) {
    const float ax0 = a.cx - a.w / 2, ax1 = a.cx + a.w / 2, ay0 = a.cy - a.h / 2, ay1 = a.cy + a.h / 2;
    const float bx0 = b.cx - b.w / 2, bx1 = b.cx + b.w / 2, by0 = b.cy - b.h / 2, by1 = b.cy + b.h / 2;
    const float iw = std::max(0.f, std::min(ax1, bx1) - std::max(ax0, bx0));
    const float ih = std::max(0.f, std::min(ay1, by1) - std::max(ay0, by0));
    const float inter = iw * ih;
    const float uni = a.w * a.h + b.w * b.h - inter;
    return uni > 0 ? inter / uni : 0.f;
}

// Weighted non-maximum suppression: each kept detection is the score-weighted mean of the detections
// that overlap it, with the best score of the group.
std::vector<Detection> weightedNms(std::vector<Detection> in) {
    std::sort(in.begin(), in.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
    std::vector<Detection> out;
    std::vector<bool> used(in.size(), false);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (used[i]) continue;
        float total = 0;
        float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        std::array<float, 12> kp{};
        for (std::size_t j = i; j < in.size(); ++j) {
            if (used[j] || iou(in[i], in[j]) <= kNmsThreshold) continue;
            used[j] = true;
            const Detection& d = in[j];
            total += d.score;
            x0 += d.score * (d.cx - d.w / 2);
            x1 += d.score * (d.cx + d.w / 2);
            y0 += d.score * (d.cy - d.h / 2);
            y1 += d.score * (d.cy + d.h / 2);
            for (int k = 0; k < 12; ++k) kp[k] += d.score * d.keypoints[k];
        }
        Detection merged = in[i];
        if (total > 0) {
            x0 /= total, x1 /= total, y0 /= total, y1 /= total;
            merged.cx = (x0 + x1) / 2, merged.cy = (y0 + y1) / 2, merged.w = x1 - x0, merged.h = y1 - y0;
            for (int k = 0; k < 12; ++k) merged.keypoints[k] = kp[k] / total;
        }
        out.push_back(merged);
    }
    return out;
}

int findOutput(const Network& net, const std::string& name) {
    for (int i = 0; i < net.outputCount(); ++i)
        if (net.outputName(i) == name) return i;
    return -1;
}

// RGB of an RGBA image as the network's NHWC float input, (value - mean) * scale.
void fillInput(Network& net, const cv::Mat& rgba, double scale, double mean) {
    cv::Mat rgb;
    cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
    cv::Mat input(rgba.rows, rgba.cols, CV_32FC3, net.input());
    rgb.convertTo(input, CV_32F, scale, -mean * scale);
}

} // namespace

namespace {

// FNV-1a over the models and the refinement tables.
std::uint64_t digestOf(const BundleFiles& files) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
        const std::uint64_t n = size;
        for (int i = 0; i < 8; ++i) h = (h ^ ((n >> (8 * i)) & 0xff)) * 1099511628211ull;
    };
    mix(files.detector.data(), files.detector.size());
    mix(files.landmarks.data(), files.landmarks.size());
    const RefinementTables& t = files.refinement;
    for (const auto* table : {&t.lips, &t.leftEye, &t.rightEye, &t.leftIris, &t.leftIrisDepth, &t.rightIris,
                              &t.rightIrisDepth})
        mix(table->data(), table->size() * sizeof(int));
    return h;
}

} // namespace

// The program runs the mesh twice on every camera frame: once for the outer lips and once for the blink
// scores, through two engines made from the same bundle. The second run on identical pixels with identical
// models and settings can only repeat the first, so it takes the first one's faces instead. Only another
// engine takes them, and only once, so repeated runs of one engine (benchmarks) still do the work.
FaceMeshEngine::SharedRun& FaceMeshEngine::sharedRun() {
    static SharedRun run;
    return run;
}

bool FaceMeshEngine::SharedRun::take(const FaceMeshEngine* taker, const Key& wanted, const std::uint8_t* rgba,
                                     std::vector<MeshFace>* out) {
    std::lock_guard lock(mutex);
    if (!producer || producer == taker || taken || !(wanted == key)) return false;
    if (std::memcmp(pixels.data(), rgba, pixels.size()) != 0) return false;
    taken = true;
    *out = faces;
    return true;
}

void FaceMeshEngine::SharedRun::store(const FaceMeshEngine* from, const Key& ran, const std::uint8_t* rgba,
                                      const std::vector<MeshFace>& result) {
    std::lock_guard lock(mutex);
    producer = from;
    taken = false;
    key = ran;
    pixels.assign(rgba, rgba + std::size_t(ran.width) * std::size_t(ran.height) * 4);
    faces = result;
}

void FaceMeshEngine::SharedRun::forget(const FaceMeshEngine* engine) {
    std::lock_guard lock(mutex);
    if (producer == engine) producer = nullptr;
}

FaceMeshEngine::~FaceMeshEngine() { sharedRun().forget(this); }

std::unique_ptr<FaceMeshEngine> FaceMeshEngine::create(const std::string& path, const std::vector<std::uint8_t>* bytes,
                                                       OpenError* kind, std::string* error) {
    auto fail = [&](OpenError k, const std::string& why) -> std::unique_ptr<FaceMeshEngine> {
        if (kind) *kind = k;
        if (error) *error = why;
        return nullptr;
    };
    // A detection is a chain of small steps on one frame, and frames come one at a time: OpenCV's worker
    // pool would spin beside the caller on every frame and cost several times the CPU it saves. OpenCV's
    // setting is process-wide, so from here on its image work (ours and the host's) stays on the caller's
    // thread.
    cv::setNumThreads(1);
    BundleError bundleError = BundleError::None;
    std::string why;
    auto files = readBundle(path, bytes, &bundleError, &why);
    if (!files) {
        switch (bundleError) {
        case BundleError::NotFound: return fail(OpenError::NotFound, why);
        case BundleError::MissingModel: return fail(OpenError::NotFound, why);
        default: return fail(OpenError::InvalidBundle, why);
        }
    }
    std::unique_ptr<FaceMeshEngine> engine(new FaceMeshEngine());
    engine->modelDigest_ = digestOf(*files);
    engine->tables_ = files->refinement;
    engine->networks_ = networksFor(engine->modelDigest_, *files, &why);
    if (!engine->networks_) return fail(OpenError::InvalidModel, why);
    engine->detector_ = engine->networks_->detector.get();
    engine->landmarks_ = engine->networks_->landmarks.get();

    // The models must be the ones this pipeline is written for.
    if (engine->detector_->inputShape() != std::vector<int>{1, kDetectorSize, kDetectorSize, 3})
        return fail(OpenError::InvalidModel, "face_detector.tflite: expected a 1x128x128x3 input");
    if (engine->landmarks_->inputShape() != std::vector<int>{1, kMeshSize, kMeshSize, 3})
        return fail(OpenError::InvalidModel, "face_landmarks_detector.tflite: expected a 1x192x192x3 input");
    engine->anchors_ = makeAnchors();
    engine->boxesOut_ = findOutput(*engine->detector_, "regressors");
    engine->scoresOut_ = findOutput(*engine->detector_, "classificators");
    if (engine->boxesOut_ < 0 || engine->scoresOut_ < 0 ||
        engine->detector_->outputShape(engine->boxesOut_) != std::vector<int>{1, int(engine->anchors_.size()), 16} ||
        engine->detector_->outputShape(engine->scoresOut_) != std::vector<int>{1, int(engine->anchors_.size()), 1})
        return fail(OpenError::InvalidModel, "face_detector.tflite: unexpected outputs (not the short-range face detector)");
    struct {
        const char* name;
        int* index;
        int size;
    } outs[] = {{"output_mesh_identity", &engine->meshOut_, kMeshPoints * 3},
                {"output_lips", &engine->lipsOut_, 160},
                {"output_left_eye", &engine->leftEyeOut_, 142},
                {"output_right_eye", &engine->rightEyeOut_, 142},
                {"output_left_iris", &engine->leftIrisOut_, 10},
                {"output_right_iris", &engine->rightIrisOut_, 10},
                {"conv_faceflag", &engine->presenceOut_, 1}};
    for (auto& o : outs) {
        *o.index = findOutput(*engine->landmarks_, o.name);
        if (*o.index < 0)
            return fail(OpenError::InvalidModel,
                        std::string("face_landmarks_detector.tflite: no output ") + o.name + " (not the mesh with attention)");
        const auto& shape = engine->landmarks_->outputShape(*o.index);
        long long n = 1;
        for (int d : shape) n *= d;
        if (n != o.size) return fail(OpenError::InvalidModel, std::string("face_landmarks_detector.tflite: wrong size of ") + o.name);
    }
    if (kind) *kind = OpenError::None;
    return engine;
}

std::shared_ptr<FaceMeshEngine::Networks> FaceMeshEngine::networksFor(std::uint64_t digest, BundleFiles& files,
                                                                    std::string* error) {
    static std::mutex registryMutex;
    static std::map<std::uint64_t, std::weak_ptr<Networks>> registry;
    std::lock_guard lock(registryMutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    if (auto shared = registry[digest].lock()) return shared;
    auto fail = [&](const char* file, const std::string& why) {
        if (error) *error = std::string(file) + ": " + why;
        return nullptr;
    };
    std::string why;
    auto networks = std::make_shared<Networks>();
    {
        auto model = TfliteModel::load(std::move(files.detector), &why);
        if (!model || !(networks->detector = Network::build(*model, &why))) return fail("face_detector.tflite", why);
    }
    {
        auto model = TfliteModel::load(std::move(files.landmarks), &why);
        if (!model || !(networks->landmarks = Network::build(*model, &why)))
            return fail("face_landmarks_detector.tflite", why);
    }
    // One run of each network on a blank input, so that a network oneDNN cannot run fails here rather
    // than on the first frame.
    for (auto [net, file] : {std::pair{networks->detector.get(), "face_detector.tflite"},
                             std::pair{networks->landmarks.get(), "face_landmarks_detector.tflite"}}) {
        std::size_t inputs = 1;
        for (int d : net->inputShape()) inputs *= static_cast<std::size_t>(d);
        std::fill_n(net->input(), inputs, 0.f);
        if (!net->run(&why)) return fail(file, why);
    }
    registry[digest] = networks;
    return networks;
}

std::vector<Detection> FaceMeshEngine::detectFaces(const cv::Mat& rgba, float minScore) {
    const int w = rgba.cols, h = rgba.rows;
    // Letterbox: keep the aspect ratio, centre the image, zero the rest (pixel corners aligned).
    const float s = std::min(float(kDetectorSize) / w, float(kDetectorSize) / h);
    const float ox = (kDetectorSize - w * s) / 2, oy = (kDetectorSize - h * s) / 2;
    cv::Matx23f m(s, 0, ox + 0.5f * s - 0.5f, 0, s, oy + 0.5f * s - 0.5f);
    cv::Mat small;
    cv::warpAffine(rgba, small, m, cv::Size(kDetectorSize, kDetectorSize), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0, 0, 0, 0));
    // [-1, 1]; letterbox bars are black (-1), as the detector saw in training.
    std::lock_guard lock(networks_->mutex);
    fillInput(*detector_, small, 1.0 / 127.5, 127.5);
    if (!detector_->run()) return {};
    const float* boxes = detector_->output(boxesOut_);
    const float* scores = detector_->output(scoresOut_);
    std::vector<Detection> found;
    const float inv = 1.f / kDetectorSize;
    for (std::size_t i = 0; i < anchors_.size(); ++i) {
        const float score = sigmoid(scores[i]);
        if (!(score >= minScore)) continue; // NaN included
        const float* b = boxes + 16 * i;
        Detection d;
        d.score = score;
        auto toImageX = [&](float t) { return (t * kDetectorSize - ox) / (w * s); };
        auto toImageY = [&](float t) { return (t * kDetectorSize - oy) / (h * s); };
        d.cx = toImageX(b[0] * inv + anchors_[i][0]);
        d.cy = toImageY(b[1] * inv + anchors_[i][1]);
        d.w = b[2] * inv * kDetectorSize / (w * s);
        d.h = b[3] * inv * kDetectorSize / (h * s);
        for (int k = 0; k < 6; ++k) {
            d.keypoints[2 * k] = toImageX(b[4 + 2 * k] * inv + anchors_[i][0]);
            d.keypoints[2 * k + 1] = toImageY(b[5 + 2 * k] * inv + anchors_[i][1]);
        }
        bool finite = std::isfinite(d.cx) && std::isfinite(d.cy) && std::isfinite(d.w) && std::isfinite(d.h);
        for (float k : d.keypoints) finite = finite && std::isfinite(k);
        // Boxes far outside the frame or far larger than it are not faces.
        if (finite && d.w > 0 && d.h > 0 && d.w < 4 && d.h < 4 && std::fabs(d.cx - 0.5f) < 2 && std::fabs(d.cy - 0.5f) < 2)
            found.push_back(d);
    }
    return weightedNms(std::move(found));
}

FaceRegion FaceMeshEngine::regionFor(const Detection& d, int width, int height) const {
    FaceRegion r;
    // Level the line from the subject's right eye to the left eye (pixel space, y down).
    const float dx = (d.keypoints[2] - d.keypoints[0]) * width;
    const float dy = (d.keypoints[3] - d.keypoints[1]) * height;
    r.rotation = std::atan2(dy, dx);
    r.cx = d.cx;
    r.cy = d.cy;
    r.size = std::max(d.w * width, d.h * height) * kRoiScale;
    return r;
}

std::optional<MeshFace> FaceMeshEngine::meshFor(const cv::Mat& rgba, const FaceRegion& r, float minPresence) {
    if (!(r.size > 0) || !std::isfinite(r.size) || !std::isfinite(r.rotation) || !std::isfinite(r.cx) ||
        !std::isfinite(r.cy))
        return std::nullopt;
    const float c = std::cos(r.rotation), s = std::sin(r.rotation);
    const float k = r.size / kMeshSize;
    const float cx = r.cx * rgba.cols, cy = r.cy * rgba.rows; // continuous coordinates
    // Crop pixel (u, v) samples the image at centre + R * ((u + 0.5, v + 0.5) * k - size / 2), minus half a pixel.
    const float half = r.size / 2;
    cv::Matx23f inv(c * k, -s * k, cx + c * (0.5f * k - half) - s * (0.5f * k - half) - 0.5f,
                    s * k, c * k, cy + s * (0.5f * k - half) + c * (0.5f * k - half) - 0.5f);
    cv::Mat crop;
    cv::warpAffine(rgba, crop, inv, cv::Size(kMeshSize, kMeshSize), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    std::lock_guard lock(networks_->mutex);
    fillInput(*landmarks_, crop, 1.0 / 255.0, 0.0);
    if (!landmarks_->run()) return std::nullopt;
    const float presence = sigmoid(landmarks_->output(presenceOut_)[0]);
    if (!(presence >= minPresence)) return std::nullopt; // NaN included

    // Crop pixels (192 scale) of all 478 points, then refined by the lips, eye and iris heads.
    std::vector<std::array<float, 3>> local(kAllPoints, {0, 0, 0});
    const float* mesh = landmarks_->output(meshOut_);
    for (int i = 0; i < kMeshPoints; ++i) local[i] = {mesh[3 * i], mesh[3 * i + 1], mesh[3 * i + 2]};
    auto refineXY = [&](int out, const std::vector<int>& map) {
        const float* p = landmarks_->output(out);
        for (std::size_t i = 0; i < map.size(); ++i) {
            local[map[i]][0] = p[2 * i];
            local[map[i]][1] = p[2 * i + 1];
        }
    };
    refineXY(lipsOut_, tables_.lips);
    refineXY(leftEyeOut_, tables_.leftEye);
    refineXY(rightEyeOut_, tables_.rightEye);
    refineXY(leftIrisOut_, tables_.leftIris);
    refineXY(rightIrisOut_, tables_.rightIris);
    auto irisDepth = [&](const std::vector<int>& iris, const std::vector<int>& contour) {
        float z = 0;
        for (int i : contour) z += local[i][2];
        z /= static_cast<float>(contour.size());
        for (int i : iris) local[i][2] = z;
    };
    irisDepth(tables_.leftIris, tables_.leftIrisDepth);
    irisDepth(tables_.rightIris, tables_.rightIrisDepth);

    MeshFace face;
    face.presence = presence;
    face.points.resize(kAllPoints);
    const float W = static_cast<float>(rgba.cols), H = static_cast<float>(rgba.rows);
    for (int i = 0; i < kAllPoints; ++i) {
        const float lx = (local[i][0] / kMeshSize - 0.5f) * r.size;
        const float ly = (local[i][1] / kMeshSize - 0.5f) * r.size;
        face.points[i] = {(cx + c * lx - s * ly) / W, (cy + s * lx + c * ly) / H, local[i][2] / kMeshSize * r.size / W};
    }
    return face;
}

std::vector<MeshFace> FaceMeshEngine::detect(const std::uint8_t* rgba, int width, int height, int maxFaces,
                                             float minDetectionConfidence, float minPresenceConfidence) {
    times_ = {};
    lastShared_ = false;
    std::vector<MeshFace> faces;
    if (!rgba || width <= 0 || height <= 0 || maxFaces <= 0) return faces;
    const SharedRun::Key key{modelDigest_, width, height, maxFaces, minDetectionConfidence, minPresenceConfidence};
    if (sharedRun().take(this, key, rgba, &faces)) {
        lastShared_ = true;
        return faces;
    }
    faces = run(rgba, width, height, maxFaces, minDetectionConfidence, minPresenceConfidence);
    // Only an engine sharing these networks could ask for the same frame; alone, keeping a copy of every
    // frame would cost a whole-frame copy per call for nothing.
    if (networks_.use_count() > 1) sharedRun().store(this, key, rgba, faces);
    return faces;
}

std::vector<MeshFace> FaceMeshEngine::run(const std::uint8_t* rgba, int width, int height, int maxFaces,
                                          float minDetectionConfidence, float minPresenceConfidence) {
    std::vector<MeshFace> faces;
    const cv::Mat image(height, width, CV_8UC4, const_cast<std::uint8_t*>(rgba));
    auto start = std::chrono::steady_clock::now();
    auto detections = detectFaces(image, minDetectionConfidence);
    times_.detectorMs = msSince(start);
    start = std::chrono::steady_clock::now();
    // Only the best detections, one per face asked for, go to the mesh. One that the mesh rejects leaves
    // its place empty: a weaker detection in its stead is seldom a face, and its points land far off.
    if (detections.size() > static_cast<std::size_t>(maxFaces)) detections.resize(static_cast<std::size_t>(maxFaces));
    for (const Detection& d : detections)
        if (auto face = meshFor(image, regionFor(d, width, height), minPresenceConfidence)) faces.push_back(std::move(*face));
    times_.landmarksMs = msSince(start);
    return faces;
}

std::unique_ptr<FaceMesh> FaceMesh::open(const std::string& bundlePath, std::string* error) {
    return FaceMeshEngine::create(bundlePath, nullptr, nullptr, error);
}

} // namespace facelandmarker
