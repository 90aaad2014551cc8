// C++ entry of the FaceLandmarker library: the face detector and the 478-point face mesh, for callers
// inside this project that need the raw points (the outer-lip region of the Vision stand-in). The C
// interface in face_landmarker_c.h runs on this same code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define FACE_MESH_EXPORT __attribute__((visibility("default")))

namespace facelandmarker {

struct MeshFace {
    // 478 points: x and y as fractions of the image width and height, z a relative depth.
    std::vector<std::array<float, 3>> points;
    float presence = 0;  // face-presence score of the landmark model
};

class FACE_MESH_EXPORT FaceMesh {
public:
    virtual ~FaceMesh() = default;
    // Loads the models of a "face_landmarker.task" bundle; none, with a message in *error, on failure.
    static std::unique_ptr<FaceMesh> open(const std::string& bundlePath, std::string* error);
    // Faces in a tightly packed RGBA image (width * 4 bytes per row), best first, at most maxFaces.
    virtual std::vector<MeshFace> detect(const std::uint8_t* rgba, int width, int height, int maxFaces,
                                         float minDetectionConfidence = 0.5f,
                                         float minPresenceConfidence = 0.5f) = 0;
};

} // namespace facelandmarker
