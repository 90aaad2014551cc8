#pragma once
// Draws the progress ring: a dark track and a white arc that starts at the top and grows clockwise.
// Redraws whenever the model publishes.
#include "QuorvelApp/gestures/WinkProgressModel.h"

#include <QWidget>

#include <memory>

namespace quorvel {

class WinkProgressRing : public QWidget {
public:
    explicit WinkProgressRing(std::shared_ptr<WinkProgressModel> model, QWidget* parent = nullptr);
    ~WinkProgressRing() override;

    static constexpr double padding = 6;
    static constexpr double lineWidth = 5;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<WinkProgressModel> model_;
    ObjectWillChange::Token subscription_;
};

} // namespace quorvel
