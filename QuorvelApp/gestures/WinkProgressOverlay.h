#pragma once
// The ring at the pointer that fills while a left wink is held. Main thread only. Owned through a
// shared_ptr so that its timer can hold it weakly.
#include "QuorvelApp/gestures/WinkProgressModel.h"
#include "QuorvelApp/platform/MainQueue.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

namespace quorvel {

class WinkProgressOverlay : public std::enable_shared_from_this<WinkProgressOverlay> {
public:
    static std::shared_ptr<WinkProgressOverlay> create(double duration);

    // Takes down any ring shown, then shows a fresh, empty ring at the pointer and starts the timer.
    void show();
    // Stops the timer, removes the panel and empties the ring; harmless while hidden.
    void hide();
    // The timer's step: advances the progress and moves the panel to the pointer.
    void tick();

    QWidget* panel() const { return panel_.get(); }
    bool timerRunning() const { return timer_ && timer_->isValid(); }
    std::optional<double> startTime() const { return startTime_; }
    WinkProgressModel& model() const { return *model_; }
    double duration() const { return duration_; }
    double size() const { return size_; }

    static constexpr double tickInterval = 1.0 / 60.0;

private:
    explicit WinkProgressOverlay(double duration);
    void centreOnPointer();

    std::unique_ptr<QWidget> panel_;
    std::unique_ptr<RepeatingTimer> timer_;
    std::optional<double> startTime_;
    const std::shared_ptr<WinkProgressModel> model_ = std::make_shared<WinkProgressModel>();
    const double duration_;
    const double size_ = 64;
};

} // namespace quorvel
