#include "QuorvelApp/gestures/WinkProgressRing.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>

namespace quorvel {

WinkProgressRing::WinkProgressRing(std::shared_ptr<WinkProgressModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The observer hears of a change before the value is stored; update() only schedules the repaint,
    // which then reads the new value.
    subscription_ = model_->objectWillChange.subscribe([this] { update(); });

    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.6));
    shadow->setBlurRadius(3);
    shadow->setOffset(0, 0);
    setGraphicsEffect(shadow);
}

WinkProgressRing::~WinkProgressRing() { model_->objectWillChange.unsubscribe(subscription_); }

void WinkProgressRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(padding, padding, -padding, -padding);

    QPen track(QColor::fromRgbF(0, 0, 0, 0.35), lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    painter.setPen(track);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle);

    // A trim from 0 to a value at or below 0 is empty; above 1 it is the whole circle.
    const double progress = std::min(model_->progress.get(), 1.0);
    if (!(progress > 0)) return;
    QPainterPath arc;
    arc.arcMoveTo(circle, 90);
    arc.arcTo(circle, 90, -360.0 * progress);  // negative sweep: clockwise on screen
    QPen stroke(Qt::white, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    painter.setPen(stroke);
    painter.drawPath(arc);
}

} // namespace quorvel
