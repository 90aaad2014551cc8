#pragma once
// The tray item's window: running time, the click and keystroke counters, and Quit.
#include "QuorvelApp/input/InputStats.h"
#include "QuorvelApp/shell/AfterChange.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace quorvel {

class MenuWindow : public QWidget {
public:
    MenuWindow(InputStats& stats, std::function<void()> quit, QWidget* parent = nullptr);

    static std::string workSavedText(std::int64_t elapsedSeconds);
    static std::string clicksText(std::int64_t count);
    static std::string keystrokesText(std::int64_t count);

    QLabel* workSavedLabel() const { return workSaved_; }
    QLabel* clicksLabel() const { return clicks_; }
    QLabel* keystrokesLabel() const { return keystrokes_; }
    QPushButton* quitButton() const { return quit_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refreshCounters();
    void tick(std::uint64_t generation);

    InputStats& stats_;
    QLabel* workSaved_;
    QLabel* clicks_;
    QLabel* keystrokes_;
    QPushButton* quit_;
    std::unique_ptr<AfterChange> countersChanged_;
    std::uint64_t generation_ = 0;  // ticks of an earlier showing stop when this moves on
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // pending ticks stop with the window
};

} // namespace quorvel
