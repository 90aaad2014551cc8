#include "QuorvelApp/gestures/VisualEffectBackground.h"

#include <QPainter>
#include <QPainterPath>

namespace quorvel {

VisualEffectView::VisualEffectView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QColor VisualEffectView::fillColor(VisualEffectMaterial material) {
    switch (material) {
    case VisualEffectMaterial::hudWindow:
        return QColor(28, 28, 30, 184);  // the HUD material's dark grey, about 72 % opaque
    }
    // Reached only by a value outside the enumeration, which falls back to the HUD colour.
    return QColor(28, 28, 30, 184);
}

void VisualEffectView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fillColor(material));
    // Rounded corners need both the mask flag and a positive radius; otherwise the whole rect is
    // filled.
    if (masksToBounds && cornerRadius > 0)
        painter.drawRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    else
        painter.drawRect(rect());
}

VisualEffectView* VisualEffectBackground::makeView(QWidget* parent) const {
    auto* view = new VisualEffectView(parent);
    view->material = material;
    view->blendingMode = blendingMode;
    // New views are always masked, so they paint rounded whenever the radius is positive.
    view->state = VisualEffectState::active;
    view->emphasized = false;
    view->cornerRadius = cornerRadius;
    view->masksToBounds = true;
    return view;
}

// Only the three settings are copied, while state and mask keep their values; update() schedules
// the repaint.
void VisualEffectBackground::updateView(VisualEffectView& view) const {
    view.material = material;
    view.blendingMode = blendingMode;
    view.cornerRadius = cornerRadius;
    view.update();
}

} // namespace quorvel
