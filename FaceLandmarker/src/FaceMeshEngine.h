// The face pipeline behind both entries of the library (the C interface and FaceMesh): the short-range
// face detector on a 128x128 letterboxed frame, weighted non-maximum suppression, a rotated crop around
// each face from its eye keypoints, the 478-point mesh with attention on a 192x192 crop, and the mesh's
// lips, eyes and irises merged into the 478 points.
#pragma once

#include "Bundle.h"
#include "Network.h"
#include "face_mesh.h"

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace facelandmarker {

struct Detection {
    float score = 0;
    // Normalised to the image: box centre and size, and six keypoints (subject's right eye, left eye,
    // nose tip, mouth centre, right ear tragion, left ear tragion).
    float cx = 0, cy = 0, w = 0, h = 0;
    std::array<float, 12> keypoints{};
};

// A square region of the image, rotated by `rotation` radians (clockwise on screen, y pointing down).
struct FaceRegion {
    float cx = 0, cy = 0;      // centre, normalised
    float size = 0;            // side in pixels
    float rotation = 0;
};

struct StageTimes {
    double detectorMs = 0;
    double landmarksMs = 0;
};

class FaceMeshEngine final : public FaceMesh {
public:
    enum class OpenError { None, NotFound, InvalidBundle, InvalidModel };

    // From a bundle file, or from bundle bytes when `bytes` is non-null.
    static std::unique_ptr<FaceMeshEngine> create(const std::string& path, const std::vector<std::uint8_t>* bytes,
                                                  OpenError* kind, std::string* error);

    std::vector<MeshFace> detect(const std::uint8_t* rgba, int width, int height, int maxFaces,
                                 float minDetectionConfidence, float minPresenceConfidence) override;

    // Stages, for tests and benchmarks.
    std::vector<Detection> detectFaces(const cv::Mat& rgba, float minScore);
    FaceRegion regionFor(const Detection& d, int width, int height) const;
    std::optional<MeshFace> meshFor(const cv::Mat& rgba, const FaceRegion& region, float minPresence);
    const StageTimes& lastTimes() const { return times_; }
    // Whether the last detect() took its faces from another engine's run on the same frame.
    bool lastWasShared() const { return lastShared_; }

    ~FaceMeshEngine() override;

private:
    // The faces of the last run, for another engine asked about the same frame (see sharedRun()).
    struct SharedRun {
        struct Key {
            std::uint64_t models = 0;
            int width = 0, height = 0, maxFaces = 0;
            float minDetection = 0, minPresence = 0;
            bool operator==(const Key&) const = default;
        };
        bool take(const FaceMeshEngine* taker, const Key& wanted, const std::uint8_t* rgba, std::vector<MeshFace>* out);
        void store(const FaceMeshEngine* from, const Key& ran, const std::uint8_t* rgba,
                   const std::vector<MeshFace>& result);
        void forget(const FaceMeshEngine* engine);

        std::mutex mutex;
        const FaceMeshEngine* producer = nullptr;
        bool taken = false;
        Key key;
        std::vector<std::uint8_t> pixels;
        std::vector<MeshFace> faces;
    };
    static SharedRun& sharedRun();
    std::vector<MeshFace> run(const std::uint8_t* rgba, int width, int height, int maxFaces,
                              float minDetectionConfidence, float minPresenceConfidence);

    FaceMeshEngine() = default;
    // The two networks of one bundle, built once and shared by every engine made from it while any lives
    // (the program makes two from one bundle): their weights, in the layouts oneDNN's primitives read, are
    // most of the library's memory.
    struct Networks {
        std::mutex mutex; // one run at a time: a network's buffers belong to the run in progress
        std::unique_ptr<Network> detector, landmarks;
    };
    static std::shared_ptr<Networks> networksFor(std::uint64_t digest, BundleFiles& files, std::string* error);
    std::shared_ptr<Networks> networks_;
    Network* detector_ = nullptr;  // networks_->detector
    Network* landmarks_ = nullptr; // networks_->landmarks
    RefinementTables tables_;
    std::vector<std::array<float, 2>> anchors_;
    // Output positions in the landmark model's output list.
    int meshOut_ = -1, lipsOut_ = -1, leftEyeOut_ = -1, rightEyeOut_ = -1, leftIrisOut_ = -1, rightIrisOut_ = -1,
        presenceOut_ = -1;
    int boxesOut_ = -1, scoresOut_ = -1;
    StageTimes times_;
    bool lastShared_ = false;
    std::uint64_t modelDigest_ = 0;  // of both models and the tables: engines with equal digests agree
};

} // namespace facelandmarker
