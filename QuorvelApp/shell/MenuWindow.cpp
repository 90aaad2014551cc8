/*
 * Builds the popup with the time since the counters' startTime, the click and keystroke counts,
 * and a Quit button and Ctrl+Q shortcut that both call the given quit callback. The counters are
 * redrawn on construction, after each change notice and on each show. The time label is driven by
 * tick, which schedules itself again once a second only while the window is shown. generation_
 * tells the current showing's chain from earlier ones, and alive_ makes a tick that is still
 * queued do nothing once the window is gone.
 */
#include "QuorvelApp/shell/MenuWindow.h"

#include "QuorvelApp/platform/Clock.h"
#include "QuorvelApp/platform/MainQueue.h"
#include "QuorvelApp/shell/FormatDuration.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace quorvel {
namespace {

constexpr int windowWidth = 270;
constexpr int padding = 12;
constexpr int spacing = 8;

std::string counterText(std::int64_t count, const char* noun) {
    char text[64];
    std::snprintf(text, sizeof text, "\u2022 %" PRId64 " %s", count, noun);
    return text;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

} // namespace

std::string MenuWindow::workSavedText(std::int64_t elapsedSeconds) {
    return "Work saved in last " + formatDuration(static_cast<double>(elapsedSeconds));
}
std::string MenuWindow::clicksText(std::int64_t count) { return counterText(count, "clicks"); }
std::string MenuWindow::keystrokesText(std::int64_t count) { return counterText(count, "keystrokes"); }

MenuWindow::MenuWindow(InputStats& stats, std::function<void()> quit, QWidget* parent)
    : QWidget(parent, Qt::Popup), stats_(stats) {
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(padding, padding, padding, padding);
    rows->setSpacing(spacing);

    workSaved_ = new QLabel(this);
    QFont headline = workSaved_->font();
    headline.setBold(true);
    workSaved_->setFont(headline);
    clicks_ = new QLabel(this);
    keystrokes_ = new QLabel(this);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    quit_ = new QPushButton(this);
    auto* quitLabel = new QHBoxLayout(quit_);
    quitLabel->setAlignment(Qt::AlignVCenter);
    quitLabel->addWidget(new QLabel("Quit", quit_));
    quitLabel->addStretch(1);
    auto* hint = new QLabel(QStringLiteral("Ctrl+Q"), quit_);
    hint->setForegroundRole(QPalette::PlaceholderText);  // the secondary text colour
    quitLabel->addWidget(hint);
    // The button's size hint does not account for the layout set inside it, so its height comes
    // from that layout and the label and hint fit.
    quit_->setMinimumHeight(quitLabel->sizeHint().height());
    QObject::connect(quit_, &QPushButton::clicked, [quit] { quit(); });
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    QObject::connect(shortcut, &QShortcut::activated, [quit] { quit(); });

    for (QWidget* row : {static_cast<QWidget*>(workSaved_), static_cast<QWidget*>(clicks_),
                         static_cast<QWidget*>(keystrokes_), static_cast<QWidget*>(divider),
                         static_cast<QWidget*>(quit_)})
        rows->addWidget(row);
    setFixedWidth(windowWidth);

    // AfterChange runs the refresh on the main queue's next turn, when the new counts are stored.
    countersChanged_ = std::make_unique<AfterChange>(stats_.objectWillChange, [this] { refreshCounters(); });
    refreshCounters();
}

void MenuWindow::refreshCounters() {
    clicks_->setText(q(clicksText(stats_.clickCount)));
    keystrokes_->setText(q(keystrokesText(stats_.keystrokeCount)));
}

void MenuWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshCounters();
    // A new generation for each showing, so a chain left over from an earlier showing stops at its
    // next tick instead of running beside this one.
    tick(++generation_);
}

void MenuWindow::hideEvent(QHideEvent* event) {
    // Moving the generation on makes the pending tick return, so no timer runs while the window is
    // hidden.
    ++generation_;
    QWidget::hideEvent(event);
}

// Shows the latest tick at startTime + k s and schedules the next one, anchored at startTime.
void MenuWindow::tick(std::uint64_t generation) {
    if (generation != generation_) return;
    const double elapsed = wallClockNow() - stats_.startTime;
    const double k = std::floor(elapsed);
    workSaved_->setText(q(workSavedText(static_cast<std::int64_t>(std::isfinite(k) ? k : 0))));
    // Elapsed 12.3 shows 12s, then waits 0.7 s, so the next tick lands near 13.0 and the seconds
    // do not drift. A non-finite time shows 0s and tries again in 1 s.
    const double untilNext = std::isfinite(k) ? (k + 1) - elapsed : 1.0;
    std::weak_ptr<bool> alive = alive_;
    mainQueue::asyncAfter(untilNext, [this, alive, generation] {
        if (alive.lock()) tick(generation);
    });
}

} // namespace quorvel
