#include "QuorvelApp/platform/Screen.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace quorvel {
namespace {

// Qt reports top-left geometry; the main screen's height turns it into bottom-left.
class QtScreenInfo : public ScreenInfo {
public:
    Point mouseLocation() const override {
        const QPoint pointer = QCursor::pos();  // one reading: x and y of the same moment
        return toBottomLeft(Point{double(pointer.x()), double(pointer.y())});
    }
    std::optional<Rect> mainScreenFrame() const override { return convert([](QScreen* s) { return s->geometry(); }); }
    std::optional<Rect> mainScreenVisibleFrame() const override {
        return convert([](QScreen* s) { return s->availableGeometry(); });
    }

private:
    template <class F>
    static std::optional<Rect> convert(F geometryOf) {
        if (!qGuiApp) return std::nullopt;
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return std::nullopt;
        const QRect g = geometryOf(screen);
        const double height = screen->geometry().height();
        return Rect{{double(g.x()), height - double(g.y() + g.height())}, {double(g.width()), double(g.height())}};
    }
};

std::shared_ptr<ScreenInfo>& installed() {
    static std::shared_ptr<ScreenInfo> info = std::make_shared<QtScreenInfo>();
    return info;
}

double mainScreenHeight() {
    auto frame = screenInfo().mainScreenFrame();
    return frame ? frame->origin.y + frame->size.height : 0.0;
}

} // namespace

void setScreenInfo(std::shared_ptr<ScreenInfo> info) {
    installed() = info ? std::move(info) : std::make_shared<QtScreenInfo>();
}

ScreenInfo& screenInfo() { return *installed(); }

Point toTopLeft(Point p) { return {p.x, mainScreenHeight() - p.y}; }
Point toBottomLeft(Point p) { return {p.x, mainScreenHeight() - p.y}; }
Rect toTopLeft(Rect r) {
    return {{r.origin.x, mainScreenHeight() - (r.origin.y + r.size.height)}, r.size};
}

} // namespace quorvel
