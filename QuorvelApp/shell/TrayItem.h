#pragma once
// The tray item: the current mode's letter as its icon; activating it opens the menu window.
#include "QuorvelApp/gestures/Mode.h"
#include "QuorvelApp/platform/Observable.h"
#include "QuorvelApp/shell/AfterChange.h"
#include "QuorvelApp/shell/MenuWindow.h"

#include <QIcon>
#include <QObject>

#include <functional>
#include <memory>

class QSystemTrayIcon;

namespace quorvel {

struct TrayModel {
    std::function<Mode()> mode;          // read on the main thread
    ObjectWillChange* modeWillChange;    // sent on the main thread before the mode changes
    std::function<void()> quit;
};

class TrayItem {
public:
    TrayItem(TrayModel model, InputStats& stats);

    // False when no tray host is running: the program goes on without the item.
    bool visible() const;
    std::string letter() const { return letter_; }
    MenuWindow& window() { return *window_; }
    void openWindow();
    QRect iconGeometry() const;
    static QIcon iconForLetter(const std::string& letter);

private:
    void redraw();

    TrayModel model_;
    std::unique_ptr<MenuWindow> window_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::string letter_;
    std::unique_ptr<AfterChange> modeChanged_;
};

} // namespace quorvel
