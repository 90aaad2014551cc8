#pragma once
// What the mode HUD draws: a 260-point rounded square of dark translucent material and tint, a faint
// inner border, and the text in bold white in the middle.
#include <QString>
#include <QWidget>

namespace quorvel {

namespace modeHUD {
constexpr int side = 260;
constexpr double cornerRadius = 28;
constexpr int fontPixelSize = 36;
}

// The rounded background: the material with a dark tint over it, filling its parent.
QWidget* modeHUDBackground(double cornerRadius, QWidget* parent);

class ModeHUDText : public QWidget {
public:
    ModeHUDText(QString text, QWidget* parent);
    const QString& text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// The whole content: background, text and border, each clipped to the rounded square.
QWidget* makeModeHUDContent(const QString& text, QWidget* parent);

} // namespace quorvel
