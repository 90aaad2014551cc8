#include "QuorvelApp/platform/Screen.h"

#include "QuorvelApp/platform/Events.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include <atomic>

namespace quorvel {
namespace {

bool onGuiThread() { return qGuiApp && QThread::currentThread() == qGuiApp->thread(); }

// Qt reports top-left geometry; the main screen's height turns it into bottom-left.
//
// Qt's cursor and screens belong to the GUI thread, but the gesture pipeline reads the pointer on its
// video queue. There the pointer comes from the event backend (which reads it on a connection of its own,
// under its own lock) and the height is the one last read on the GUI thread, which every reading there
// refreshes; an off-thread reading asks for another refresh so that a changed screen is soon followed.
// The backend reads device pixels, Qt works in logical points: on a scaled screen (Xft.dpi 192,
// QT_SCALE_FACTOR=2) the reading is divided by the device pixel ratio, read along with the height, so that
// the scroll offset and its dead zone are in points as everywhere else.
class QtScreenInfo : public ScreenInfo {
public:
    QtScreenInfo() { mainScreenFrame(); }  // on the GUI thread: the height is known from the start

    Point mouseLocation() const override {
        if (onGuiThread()) {
            const QPoint pointer = QCursor::pos();  // one reading: x and y of the same moment
            return toBottomLeft(Point{double(pointer.x()), double(pointer.y())});
        }
        refreshHeightSoon();
        auto empty = eventSystem().createEmptyEvent();
        const Point pixels = empty ? empty->location : Point{};
        const double ratio = pixelRatio_.load();
        return {pixels.x / ratio, height_.load() - pixels.y / ratio};
    }
    std::optional<Rect> mainScreenFrame() const override { return convert([](QScreen* s) { return s->geometry(); }); }
    std::optional<Rect> mainScreenVisibleFrame() const override {
        return convert([](QScreen* s) { return s->availableGeometry(); });
    }

private:
    template <class F>
    std::optional<Rect> convert(F geometryOf) const {
        if (!onGuiThread()) return std::nullopt;
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return std::nullopt;
        const QRect g = geometryOf(screen);
        const double height = screen->geometry().height();
        height_.store(height);
        const double ratio = screen->devicePixelRatio();
        pixelRatio_.store(ratio > 0 ? ratio : 1.0);
        return Rect{{double(g.x()), height - double(g.y() + g.height())}, {double(g.width()), double(g.height())}};
    }

    // The refresh may run after this object was replaced: it reads the screen afresh instead of using it.
    static void refreshHeightSoon() {
        if (!qGuiApp || refreshPending_.exchange(true)) return;
        QMetaObject::invokeMethod(qGuiApp, [] {
            refreshPending_.store(false);
            QtScreenInfo().mainScreenFrame();
        }, Qt::QueuedConnection);
    }

    static inline std::atomic<double> height_{0.0};
    static inline std::atomic<double> pixelRatio_{1.0};
    static inline std::atomic<bool> refreshPending_{false};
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
