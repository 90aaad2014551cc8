// The "face_landmarker.task" model bundle: a zip holding face_detector.tflite,
// face_landmarks_detector.tflite and landmarks_refinement.txt (where the attention model's lips, eyes and
// irises go in the 478-point mesh).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace facelandmarker {

struct RefinementTables {
    std::vector<int> lips;           // 80
    std::vector<int> leftEye;        // 71 (the eye on the image's left: the subject's right eye)
    std::vector<int> rightEye;       // 71
    std::vector<int> leftIris;       // 5
    std::vector<int> leftIrisDepth;  // contour points whose mean depth the iris takes
    std::vector<int> rightIris;      // 5
    std::vector<int> rightIrisDepth;
};

struct BundleFiles {
    std::vector<std::uint8_t> detector;
    std::vector<std::uint8_t> landmarks;
    RefinementTables refinement;
};

enum class BundleError { None, NotFound, NotAZip, MissingModel, BadTables };

// Reads the bundle from a file or, when bytes is non-null, from memory.
std::optional<BundleFiles> readBundle(const std::string& path, const std::vector<std::uint8_t>* bytes,
                                      BundleError* kind, std::string* error);

// Parses and checks the refinement tables text.
std::optional<RefinementTables> parseRefinementTables(const std::string& text, std::string* error);

} // namespace facelandmarker
