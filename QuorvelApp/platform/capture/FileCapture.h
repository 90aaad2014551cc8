#pragma once
// A camera played from a file: a video file at its own frame rate, or a folder of images (in name order)
// at 30 frames per second. Frames come as 32-bit BGRA from a thread of the source's own; the source goes
// quiet after the last frame.
#include "QuorvelApp/platform/capture/Capture.h"

namespace quorvel {

class FileCaptureDevice : public CaptureDevice {
public:
    static constexpr double imageFolderFrameRate = 30.0;

    enum class Pacing {
        realTime,   // frames come at the file's rate, as from a camera: those that find the output busy are lost
        everyFrame, // a frame the output drops is offered again until it is taken, then the next comes one
                    // period later: no frame is lost however slow the analysis
    };

    explicit FileCaptureDevice(std::string path, Pacing pacing = Pacing::realTime)
        : path_(std::move(path)), pacing_(pacing) {}
    std::string localizedName() const override { return path_; }
    // Fails for a missing or unreadable file and for a folder without images.
    std::unique_ptr<FrameSource> open(std::string* error) override;

private:
    std::string path_;
    Pacing pacing_;
};

} // namespace quorvel
