#pragma once
// The pointer and the main screen in screen coordinates: points, origin at the bottom left of the main
// screen, y upward. Conversions to the top-left system of windows and events live here and only here.
#include "QuorvelApp/platform/Geometry.h"

#include <memory>
#include <optional>

namespace quorvel {

class ScreenInfo {
public:
    virtual ~ScreenInfo() = default;
    // The pointer position (bottom-left origin). Callable from any thread.
    virtual Point mouseLocation() const = 0;
    // The main screen's full frame and its visible frame (bottom-left origin); none without a screen. The
    // Qt backend answers on the GUI thread only (none elsewhere).
    virtual std::optional<Rect> mainScreenFrame() const = 0;
    virtual std::optional<Rect> mainScreenVisibleFrame() const = 0;
};

void setScreenInfo(std::shared_ptr<ScreenInfo> info);
// The installed backend; by default the Qt one (primary screen, cursor position).
ScreenInfo& screenInfo();

// Bottom-left screen coordinates to top-left window coordinates, and back, against the main screen's height.
Point toTopLeft(Point bottomLeft);
Rect toTopLeft(Rect bottomLeft);
Point toBottomLeft(Point topLeft);

// Fixed values, for tests.
class FixedScreenInfo : public ScreenInfo {
public:
    Point mouse;
    std::optional<Rect> frame;
    std::optional<Rect> visibleFrame;
    Point mouseLocation() const override { return mouse; }
    std::optional<Rect> mainScreenFrame() const override { return frame; }
    std::optional<Rect> mainScreenVisibleFrame() const override { return visibleFrame; }
};

} // namespace quorvel
