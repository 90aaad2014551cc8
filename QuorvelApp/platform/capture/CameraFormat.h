#pragma once
// Which of a camera's formats to capture, in place of a platform preset: the smallest raw format of at
// least 640x480 that reaches 30 frames/s; failing that, the same over MJPEG; failing that, the first raw or
// MJPEG format that fits. None larger than 1920x1080 is ever taken, so a frame's copies stay small.
#include <gst/gst.h>

#include <string>

namespace quorvel {

struct CameraFormat {
    GstCaps* caps = nullptr;   // one fixed structure, owned; null: nothing usable
    bool jpeg = false;         // MJPEG: decoded in the pipeline
    bool preferred = false;    // met the 640x480 at 30 frames/s rule (raw or MJPEG)
    std::string description;   // "YUY2 640x480 at 30/1" and the like

    CameraFormat() = default;
    CameraFormat(const CameraFormat&) = delete;
    CameraFormat& operator=(const CameraFormat&) = delete;
    CameraFormat(CameraFormat&& other) noexcept;
    CameraFormat& operator=(CameraFormat&& other) noexcept;
    ~CameraFormat();
};

inline constexpr int kCameraMinWidth = 640, kCameraMinHeight = 480, kCameraMinRate = 30;
inline constexpr int kCameraMaxWidth = 1920, kCameraMaxHeight = 1080;

CameraFormat chooseCameraFormat(const GstCaps* offered);

} // namespace quorvel
