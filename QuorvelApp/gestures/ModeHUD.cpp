#include "QuorvelApp/gestures/ModeHUD.h"

#include "QuorvelApp/gestures/ModeHUDContent.h"
#include "QuorvelApp/platform/MainQueue.h"
#include "QuorvelApp/platform/Screen.h"

#include <QCoreApplication>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <memory>

namespace quorvel {
namespace {

using Panel = std::shared_ptr<QWidget>;

// The panel on screen now, shown or fading. Main thread only.
Panel modeHUDPanel;

Panel makePanel() {
    auto* raw = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                         Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    // A HUD still up when the application has gone is left to the process's exit.
    return Panel(raw, [](QWidget* widget) {
        if (QCoreApplication::instance()) delete widget;
    });
}

// The panel's content view is its single child; replacing it frees the old content tree at once.
void setContentView(QWidget& panel, QWidget* content) {
    for (QWidget* child : panel.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    if (content) {
        content->setParent(&panel);
        content->move(0, 0);
        content->show();
    }
}

// Animates the window's opacity to `target` over `seconds`, linearly, on the main queue's clock, then runs
// `completion`. The frames hold the panel weakly; the completion holds it until it has run.
void animateOpacity(const Panel& panel, double target, double seconds, std::function<void()> completion) {
    struct Frames {
        std::unique_ptr<RepeatingTimer> timer;
    };
    const double start = mainQueue::now();
    const double from = panel->windowOpacity();
    auto frames = std::make_shared<Frames>();
    std::weak_ptr<QWidget> weakPanel = panel;
    frames->timer = mainQueue::scheduleRepeating(1.0 / 60.0, [weakPanel, start, from, target, seconds] {
        auto p = weakPanel.lock();
        if (!p) return;
        const double fraction = std::clamp((mainQueue::now() - start) / seconds, 0.0, 1.0);
        p->setWindowOpacity(from + (target - from) * fraction);
    });
    mainQueue::asyncAfter(seconds, [frames, panel, target, completion = std::move(completion)] {
        frames->timer.reset();
        panel->setWindowOpacity(target);
        completion();
    });
}

void closeModeHUD(const Panel& panel) {
    if (modeHUDPanel == panel) modeHUDPanel.reset();
    panel->hide();
    setContentView(*panel, nullptr);
}

void fadeOutModeHUD(const std::weak_ptr<QWidget>& weakPanel) {
    Panel panel = weakPanel.lock();
    if (!panel || panel != modeHUDPanel) return;
    animateOpacity(panel, 0.0, modeHUD::fadeSeconds, [panel] { closeModeHUD(panel); });
}

void presentModeHUD(const std::string& text) {
    if (modeHUDPanel) {
        modeHUDPanel->hide();
        setContentView(*modeHUDPanel, nullptr);
        modeHUDPanel.reset();  // frees it unless its fade still holds it
    }

    Panel panel = makePanel();
    panel->setObjectName("ModeHUDPanel");
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setFixedSize(modeHUD::side, modeHUD::side);
    panel->setWindowOpacity(1.0);

    // Centred on the visible frame; without a screen it stays at the origin.
    if (auto visible = screenInfo().mainScreenVisibleFrame()) {
        const Rect frame{{visible->midX() - modeHUD::side / 2.0, visible->midY() - modeHUD::side / 2.0},
                         {double(modeHUD::side), double(modeHUD::side)}};
        const Point topLeft = toTopLeft(frame).origin;
        panel->move(int(std::lround(topLeft.x)), int(std::lround(topLeft.y)));
    } else {
        panel->move(0, 0);
    }

    setContentView(*panel, makeModeHUDContent(QString::fromStdString(text), nullptr));
    panel->show();
    modeHUDPanel = panel;

    std::weak_ptr<QWidget> weakPanel = panel;
    mainQueue::asyncAfter(modeHUD::holdSeconds, [weakPanel] { fadeOutModeHUD(weakPanel); });
}

} // namespace

void showModeHUD(const std::string& text) {
    mainQueue::async([text = std::string(text)] { presentModeHUD(text); });
}

QWidget* currentModeHUDPanel() { return modeHUDPanel.get(); }

} // namespace quorvel
