#pragma once
// The default camera through GStreamer. Its device monitor picks the default video source (PipeWire's or
// V4L2's, or any other provider's); the pipeline converts frames to BGRA and an appsink hands on only the
// newest one, straight from GStreamer's streaming thread. A watcher thread notices a camera that is
// unplugged, fails, ends or sends nothing for 2 s, says so once on standard error, reports the loss, and
// opens the camera again (or the first one plugged in) when there is one.
#include "QuorvelApp/platform/capture/Capture.h"

namespace quorvel {

// None only when GStreamer cannot be initialised (said once on standard error).
std::shared_ptr<CaptureDevice> defaultGstCameraDevice();

} // namespace quorvel
