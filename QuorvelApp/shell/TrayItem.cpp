/*
 * Shows the detector's mode as a letter icon in the system tray and opens the menu window near the
 * icon. The icon is redrawn through AfterChange whenever the model's modeWillChange fires. Any
 * activation of the icon opens the window. The window is built from model_.quit, so Quit in the
 * window reaches the model's quit.
 */
#include "QuorvelApp/shell/TrayItem.h"


#include <QCursor>
#include <QGuiApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>

namespace quorvel {

TrayItem::TrayItem(TrayModel model, InputStats& stats)
    : model_(std::move(model)), window_(std::make_unique<MenuWindow>(stats, model_.quit)),
      icon_(std::make_unique<QSystemTrayIcon>()) {
    // Every activation reason, whether click, double click or context request, opens the same
    // window.
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason) {
        openWindow();
    });
    modeChanged_ = std::make_unique<AfterChange>(*model_.modeWillChange, [this] { redraw(); });
    // Drawn once before show, so the icon never appears without a letter.
    redraw();
    icon_->show();
}

bool TrayItem::visible() const { return QSystemTrayIcon::isSystemTrayAvailable() && icon_->isVisible(); }

QIcon TrayItem::iconForLetter(const std::string& letter) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setPixelSize(52);
    font.setBold(true);
    // White with a dark outline reads on light and dark panels alike.
    QPainterPath path;
    const QString text = QString::fromStdString(letter);
    // The tight bounds can start left of or above the origin, so subtracting left and top centres
    // the glyph's ink in the 64×64 pixmap.
    const QRectF bounds = QFontMetricsF(font).tightBoundingRect(text);
    path.addText(QPointF((64 - bounds.width()) / 2 - bounds.left(), (64 - bounds.height()) / 2 - bounds.top()), font,
                 text);
    // The 6-pixel stroke is centred on the outline and the fill then covers its inner half,
    // leaving about 3 pixels of dark edge outside the white letter.
    painter.strokePath(path, QPen(QColor(0, 0, 0, 200), 6));
    painter.fillPath(path, Qt::white);
    return QIcon(pixmap);
}

void TrayItem::redraw() {
    letter_ = menuBarLetter(model_.mode());
    icon_->setIcon(iconForLetter(letter_));
    icon_->setToolTip(QString::fromStdString(letter_));
}

QRect TrayItem::iconGeometry() const { return icon_->geometry(); }

// Opens the window below the item, or at the pointer when the tray gives no geometry.
void TrayItem::openWindow() {
    window_->adjustSize();
    const QRect item = icon_->geometry();
    // The bottom centre of the tray item is used when the tray reports a usable rectangle,
    // otherwise the pointer position.
    QPoint anchor = item.isValid() && !item.isEmpty() ? QPoint(item.center().x(), item.bottom()) : QCursor::pos();
    QRect frame(QPoint(anchor.x() - window_->width() / 2, anchor.y()), window_->size());
    // screenAt gives null for a point on no screen, so the primary screen is used instead.
    if (QScreen* screen = QGuiApplication::screenAt(anchor) ? QGuiApplication::screenAt(anchor)
                                                            : QGuiApplication::primaryScreen()) {
        const QRect bounds = screen->availableGeometry();
        // When the window would run off the bottom, its bottom edge is placed just above the item,
        // which suits a panel at the foot of the screen.
        if (frame.bottom() > bounds.bottom()) frame.moveBottom(anchor.y() - (item.isValid() ? item.height() : 0));
        // std::max keeps the clamp's upper limit at or above its lower one, so a window wider than
        // the screen sticks to the left edge.
        frame.moveLeft(std::clamp(frame.left(), bounds.left(), std::max(bounds.left(), bounds.right() - frame.width())));
        frame.moveTop(std::clamp(frame.top(), bounds.top(), std::max(bounds.top(), bounds.bottom() - frame.height())));
    }
    window_->move(frame.topLeft());
    window_->show();
    window_->raise();
    window_->activateWindow();
}

} // namespace quorvel
