/*
 * Shows a ring that fills over the given duration in a small window that follows the pointer. show
 * builds the window and starts a repeating main-queue timer, and each tick sets the progress from
 * wall-clock time and recentres the window. hide stops the timer, drops the window and sets the
 * progress back to 0.
 */
#include "QuorvelApp/gestures/WinkProgressOverlay.h"

#include "QuorvelApp/gestures/WinkProgressRing.h"
#include "QuorvelApp/platform/Clock.h"
#include "QuorvelApp/platform/Screen.h"

#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorvel {

// Owned by a shared_ptr from the start, because show takes weak_from_this for its timer.
std::shared_ptr<WinkProgressOverlay> WinkProgressOverlay::create(double duration) {
    return std::shared_ptr<WinkProgressOverlay>(new WinkProgressOverlay(duration));
}

WinkProgressOverlay::WinkProgressOverlay(double duration) : duration_(duration) {}

void WinkProgressOverlay::show() {
    // Clearing first lets a second show restart from 0 with a single timer and a single window.
    hide();
    startTime_ = wallClockNow();
    model_->progress.set(0);

    // A frameless, input-transparent window that the window manager leaves alone: it is on every desktop,
    // above other windows, never takes focus and casts no window shadow.
    auto panel = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                        Qt::X11BypassWindowManagerHint |
                                                        Qt::WindowTransparentForInput |
                                                        Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    panel->setObjectName("WinkProgressPanel");
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_TransparentForMouseEvents);
    panel->setFixedSize(int(size_), int(size_));
    auto* layout = new QVBoxLayout(panel.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new WinkProgressRing(model_, panel.get()));
    panel_ = std::move(panel);

    // Called after panel_ is set and before the window is shown, so the window appears already at
    // the pointer.
    centreOnPointer();
    panel_->show();

    std::weak_ptr<WinkProgressOverlay> weak = weak_from_this();
    // The timer holds the overlay only weakly, so the timer never keeps the overlay alive.
    timer_ = mainQueue::scheduleRepeating(tickInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void WinkProgressOverlay::hide() {
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    if (panel_) {
        panel_->hide();
        panel_.reset();
    }
    startTime_.reset();
    model_->progress.set(0);
}

void WinkProgressOverlay::tick() {
    if (!startTime_) return;
    const double elapsed = wallClockNow() - *startTime_;
    // With a duration of 1.5 s, 0.75 s elapsed gives 0.5; from 1.5 s onward the progress stays at
    // 1.
    model_->progress.set(std::min(elapsed / duration_, 1.0));
    if (panel_) centreOnPointer();
}

void WinkProgressOverlay::centreOnPointer() {
    const Point pointer = screenInfo().mouseLocation();
    const QSize frame = panel_->frameGeometry().size();
    // The pointer is in bottom-left coordinates, so a 60-point frame at (500, 300) gets origin
    // (470, 270) before it is converted to top-left.
    const Rect bottomLeft{{pointer.x - frame.width() / 2.0, pointer.y - frame.height() / 2.0},
                          {double(frame.width()), double(frame.height())}};
    const Point topLeft = toTopLeft(bottomLeft).origin;
    panel_->move(int(std::lround(topLeft.x)), int(std::lround(topLeft.y)));
}

} // namespace quorvel
