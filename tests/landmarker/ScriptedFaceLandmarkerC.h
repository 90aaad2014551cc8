#pragma once
// A scripted stand-in for the face-landmarker C interface: each call follows the script of the active
// ScriptedFaceLandmarkerC and is recorded. Messages are heap copies whose release is tracked, so a test sees
// which function freed each and whether any leaked or was freed twice.
#include "QuorvelApp/landmarker/FaceLandmarkerCApi.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

struct ScriptedCategory {
    int index = 0;
    float score = 0;
    std::optional<std::string> name;  // none: a null category name
};

struct ScriptedResult {
    std::vector<std::vector<std::array<float, 3>>> faces;
    std::vector<std::vector<ScriptedCategory>> blendshapes;  // may be shorter than faces
};

struct ScriptedFailure {
    MpStatus status = kMpOk;  // kMpOk: the call succeeds
    std::optional<std::string> message;
};

struct ScriptedDetect {
    ScriptedFailure failure;
    ScriptedResult result;
};

class ScriptedFaceLandmarkerC {
public:
    ScriptedFaceLandmarkerC();   // becomes the active script
    ~ScriptedFaceLandmarkerC();  // fails the running test if a message was not freed
    ScriptedFaceLandmarkerC(const ScriptedFaceLandmarkerC&) = delete;
    ScriptedFaceLandmarkerC& operator=(const ScriptedFaceLandmarkerC&) = delete;

    // The table whose functions follow this script.
    static const FaceLandmarkerCApi& api();

    // Script.
    ScriptedFailure create;
    ScriptedFailure imageCreate;
    std::deque<ScriptedDetect> detects;  // one per detection; an empty script finds no face
    std::function<void()> duringDetect;  // runs inside each detection call

    // Record.
    std::vector<std::string> calls;  // "create", "imageCreate", "detect", "imageFree", "closeResult", "close"
    std::optional<FaceLandmarkerOptions> options;
    std::string modelPath;
    MpFaceLandmarkerPtr handle;  // the handle that a successful create hands out
    std::vector<MpFaceLandmarkerPtr> closedHandles;
    std::vector<bool> closeHadMessageSlot;
    struct ImageCall {
        int format, width, height, byteCount;
        const std::uint8_t* pixels;
        std::vector<std::uint8_t> bytes;  // copied for small images only
    };
    std::vector<ImageCall> images;
    std::vector<MpImagePtr> freedImages;
    struct DetectCall {
        MpFaceLandmarkerPtr landmarker;
        MpImagePtr image;
        const ImageProcessingOptions* processingOptions;
    };
    std::vector<DetectCall> detectCalls;
    std::map<std::string, std::string> freedMessages;  // message text -> "MpErrorFree" or "free"
    int badFrees = 0;                                  // frees of something that was not a live message

    int count(const std::string& call) const;

    // Call hooks, public for the C entry points of the table.
    MpStatus onCreate(FaceLandmarkerOptions* options, MpFaceLandmarkerPtr* landmarker, char** message);
    MpStatus onDetect(MpFaceLandmarkerPtr landmarker, MpImagePtr image, const ImageProcessingOptions* options,
                      FaceLandmarkerResult* result, char** message);
    MpStatus onCloseResult(FaceLandmarkerResult* result);
    MpStatus onClose(MpFaceLandmarkerPtr landmarker, char** message);
    MpStatus onImageCreate(int format, int width, int height, const std::uint8_t* pixels, int size, MpImagePtr* image,
                           char** message);
    void onImageFree(MpImagePtr image);
    void onFree(void* message, const char* by);

private:
    MpStatus failWith(const ScriptedFailure& failure, char** message);

    std::map<const void*, std::string> liveMessages_;
    // Storage of the result handed out by the last successful detection, until it is closed.
    struct Storage {
        std::vector<std::vector<NormalizedLandmark>> landmarks;
        std::vector<NormalizedLandmarks> landmarkLists;
        std::vector<std::vector<Category>> categories;
        std::vector<Categories> categoryLists;
        std::deque<std::string> names;
    };
    std::optional<Storage> open_;
    int nextImage_ = 1;
};

} // namespace quorvel::test
