#pragma once
// The platform's blurred window material behind the HUD. X11 has no standard behind-window blur, so the
// view stands in with a translucent dark fill; the compositor blends it with what lies behind the window.
#include <QWidget>

namespace quorvel {

enum class VisualEffectMaterial { hudWindow = 13 };
enum class VisualEffectBlendingMode { behindWindow = 0, withinWindow = 1 };
enum class VisualEffectState { followsWindowActiveState = 0, active = 1, inactive = 2 };

class VisualEffectView : public QWidget {
public:
    explicit VisualEffectView(QWidget* parent = nullptr);

    VisualEffectMaterial material = VisualEffectMaterial::hudWindow;
    VisualEffectBlendingMode blendingMode = VisualEffectBlendingMode::behindWindow;
    VisualEffectState state = VisualEffectState::followsWindowActiveState;
    bool emphasized = false;
    double cornerRadius = 0;
    bool masksToBounds = false;

    // The stand-in colour of a material.
    static QColor fillColor(VisualEffectMaterial material);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The adapter that places a VisualEffectView in the HUD's view tree.
struct VisualEffectBackground {
    VisualEffectMaterial material;
    VisualEffectBlendingMode blendingMode;
    double cornerRadius;

    VisualEffectView* makeView(QWidget* parent) const;
    void updateView(VisualEffectView& view) const;
};

} // namespace quorvel
