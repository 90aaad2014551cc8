/*
 * Builds the mode HUD's content as a fixed square of stacked child widgets, each sized to its
 * parent once when it is made: the material and tint background, then the text, then the border on
 * top. Each painter draws or clips to the same rounded square, so the area outside the corners
 * stays transparent.
 */
#include "QuorvelApp/gestures/ModeHUDContent.h"

#include "QuorvelApp/gestures/VisualEffectBackground.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace quorvel {
namespace {

QPainterPath roundedSquare(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// Children of the content fill it and take no input of their own.
template <class W>
W* filling(W* widget, QWidget* parent) {
    // The geometry is copied once from the parent's current rect, and no layout follows later
    // resizes, so the parent must already have its final size.
    widget->setGeometry(parent->rect());
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
    return widget;
}

class TintView : public QWidget {
public:
    TintView(double cornerRadius, QWidget* parent) : QWidget(parent), cornerRadius_(cornerRadius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // A dark tint at 20 % alpha, laid over the material.
        painter.setBrush(QColor::fromRgbF(0.12f, 0.12f, 0.12f, 0.2f));
        painter.drawPath(roundedSquare(QRectF(rect()), cornerRadius_));
    }

private:
    double cornerRadius_;
};

class BorderView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipPath(roundedSquare(QRectF(rect()), modeHUD::cornerRadius));
        const double lineWidth = 1;
        QPen pen(QColor::fromRgbF(1, 1, 1, 0.25f), lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // Inset by half the line so the whole line lies inside the shape.
        const double inset = lineWidth / 2;
        // Shrinking the radius by the same half line keeps the stroke concentric with the outer
        // corner: 28 becomes 27.5 for a one-pixel line.
        painter.drawPath(roundedSquare(QRectF(rect()).adjusted(inset, inset, -inset, -inset),
                                       modeHUD::cornerRadius - inset));
    }
};

} // namespace

QWidget* modeHUDBackground(double cornerRadius, QWidget* parent) {
    auto* stack = filling(new QWidget(parent), parent);
    stack->setObjectName("ModeHUDBackground");
    stack->setAttribute(Qt::WA_TranslucentBackground);
    auto* material = VisualEffectBackground{VisualEffectMaterial::hudWindow, VisualEffectBlendingMode::behindWindow,
                                            cornerRadius}
                         .makeView(stack);
    filling(material, stack);
    // Made after the material, so the tint is stacked above it.
    filling(new TintView(cornerRadius, stack), stack);
    return stack;
}

ModeHUDText::ModeHUDText(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    setObjectName("ModeHUDText");
    QFont font = QApplication::font();
    font.setPixelSize(modeHUD::fontPixelSize);  // one logical pixel is one screen point
    font.setBold(true);
    setFont(font);
}

void ModeHUDText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setClipPath(roundedSquare(QRectF(rect()), modeHUD::cornerRadius));
    painter.setPen(Qt::white);
    painter.setFont(font());
    // The text block is centred in the square, but a wrapped text keeps its lines flush left within the
    // block: no multi-line alignment is set.
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
    // The block is measured inside the square with the same flags, so the text wraps at the
    // square's width before the block is recentred.
    QRectF block = QFontMetricsF(font()).boundingRect(QRectF(rect()), flags, text_);
    block.moveCenter(QRectF(rect()).center());
    painter.drawText(block, flags, text_);
}

QWidget* makeModeHUDContent(const QString& text, QWidget* parent) {
    auto* content = new QWidget(parent);
    content->setObjectName("ModeHUDContent");
    content->setAttribute(Qt::WA_TranslucentBackground);
    // Set before any child is made, because each child takes its geometry from this size.
    content->setFixedSize(modeHUD::side, modeHUD::side);
    modeHUDBackground(modeHUD::cornerRadius, content);
    filling(new ModeHUDText(text, content), content);
    // Made last, so the border paints above both the text and the background.
    filling(new BorderView(content), content);
    return content;
}

} // namespace quorvel
