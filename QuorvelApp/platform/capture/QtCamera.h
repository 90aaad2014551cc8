#pragma once
// Cameras through Qt Multimedia (V4L2 through GStreamer on Linux).
#include "QuorvelApp/platform/capture/Capture.h"

namespace quorvel {

// Qt's default video input, or none: without a camera, or without a Qt application object.
std::shared_ptr<CaptureDevice> defaultQtCameraDevice();

} // namespace quorvel
