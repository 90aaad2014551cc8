#include "QuorvelApp/platform/vision/FaceLandmarksRequest.h"

#include "FaceLandmarker/include/face_mesh.h"
#include "QuorvelApp/platform/media/PermuteChannels.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>

namespace quorvel {
namespace {

struct Oriented {
    double width;   // of the oriented image, in pixels
    double height;
};

bool swapsAxes(ImageOrientation o) { return static_cast<int>(o) >= static_cast<int>(ImageOrientation::leftMirrored); }

// A point of the stored frame (pixels, origin top left) in the oriented image (pixels, origin bottom left).
Point orient(double px, double py, double w, double h, ImageOrientation o, Oriented size) {
    double x = px, y = py;  // oriented, origin top left
    switch (o) {
    case ImageOrientation::up: break;
    case ImageOrientation::upMirrored: x = w - px; break;
    case ImageOrientation::down: x = w - px; y = h - py; break;
    case ImageOrientation::downMirrored: y = h - py; break;
    case ImageOrientation::leftMirrored: x = py; y = px; break;
    case ImageOrientation::right: x = h - py; y = px; break;
    case ImageOrientation::rightMirrored: x = h - py; y = w - px; break;
    case ImageOrientation::left: x = py; y = w - px; break;
    }
    return {x, size.height - y};
}

FaceObservation observe(const facelandmarker::MeshFace& face, double w, double h, ImageOrientation o) {
    const Oriented size = swapsAxes(o) ? Oriented{h, w} : Oriented{w, h};
    std::vector<Point> points;
    points.reserve(face.points.size());
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    for (const auto& p : face.points) {
        const Point q = orient(p[0] * w, p[1] * h, w, h, o, size);
        points.push_back(q);
        minX = std::min(minX, q.x);
        maxX = std::max(maxX, q.x);
        minY = std::min(minY, q.y);
        maxY = std::max(maxY, q.y);
    }
    const double side = std::max({maxX - minX, maxY - minY, 1.0});
    const Point origin{(minX + maxX - side) / 2, (minY + maxY - side) / 2};

    FaceObservation observation;
    observation.boundingBox = Rect{{origin.x / size.width, origin.y / size.height},
                                   {side / size.width, side / size.height}};
    if (points.size() > static_cast<std::size_t>(*std::max_element(std::begin(kOuterLipsMeshIndices),
                                                                    std::end(kOuterLipsMeshIndices)))) {
        FaceLandmarkRegion2D lips;
        for (int index : kOuterLipsMeshIndices) {
            const Point& q = points[static_cast<std::size_t>(index)];
            lips.normalizedPoints.push_back({(q.x - origin.x) / side, (q.y - origin.y) / side});
        }
        lips.pointCount = lips.normalizedPoints.size();
        observation.landmarks = FaceLandmarks2D{std::move(lips)};
    }
    return observation;
}

} // namespace

MeshFaceLandmarksRequest::MeshFaceLandmarksRequest(std::shared_ptr<facelandmarker::FaceMesh> mesh, int maxFaces)
    : mesh_(std::move(mesh)), maxFaces_(maxFaces) {}

FaceLandmarksResult MeshFaceLandmarksRequest::perform(const SampleBuffer& frame, ImageOrientation orientation) {
    PixelBuffer* buffer = frame.imageBuffer();
    if (!buffer) return {std::nullopt, VisionError{"No pixel buffer"}};
    if (!mesh_) return {std::nullopt, VisionError{"No face mesh"}};
    const std::size_t width = buffer->width();
    const std::size_t height = buffer->height();
    constexpr std::size_t limit = std::numeric_limits<int>::max();
    if (width == 0 || height == 0 || width > limit || height > limit || width * height > limit / 4) {
        return {std::nullopt, VisionError{"Frame size out of range"}};
    }

    // Left unfilled: the permutation writes every byte, and zeroing a whole frame first cost as much as one
    // more copy of it, on every frame.
    const auto rgba = std::make_unique_for_overwrite<std::uint8_t[]>(width * height * 4);
    buffer->lockBaseAddress(PixelBufferLockFlags::readOnly);
    const std::uint8_t* base = buffer->baseAddress();
    const PermuteResult copied =
        base ? permuteChannels(ConstImageBuffer{base, height, width, buffer->bytesPerRow()},
                               ImageBuffer{rgba.get(), height, width, width * 4}, {2, 1, 0, 3})
             : PermuteResult::nullBuffer;
    buffer->unlockBaseAddress(PixelBufferLockFlags::readOnly);
    if (copied != PermuteResult::ok) return {std::nullopt, VisionError{"No base address"}};

    std::vector<facelandmarker::MeshFace> faces;
    try {
        faces = mesh_->detect(rgba.get(), static_cast<int>(width), static_cast<int>(height), maxFaces_);
    } catch (const std::exception& e) {
        // A failed request is an error value for the caller to drop, never an exception on the video queue.
        return {std::nullopt, VisionError{e.what()}};
    }
    std::vector<FaceObservation> observations;
    for (const auto& face : faces) {
        observations.push_back(observe(face, static_cast<double>(width), static_cast<double>(height), orientation));
    }
    return {std::move(observations), std::nullopt};
}

} // namespace quorvel
