// probe_window [x y width height]: a plain window that takes the focus and prints each input event it
// receives on stdout, one line each, flushed at once. Positions are global screen pixels, origin top left.
//   ready                  shown and focused
//   press X Y              left button pressed
//   release X Y            left button released
//   move X Y BUTTONS       pointer moved; BUTTONS is the held buttons (1 = left)
//   wheel DY               vertical wheel, in Qt angle units (120 per step; positive = up)
//   text TEXT              the text of a key press, UTF-8; backslash, newline, return and tab as \\ \n \r \t
// Without arguments the window covers most of the primary screen.
#include <QApplication>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>
#include <QWidget>

#include <cstdio>
#include <string>

namespace {

void emitLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string escaped(const QString& text) {
    std::string out;
    for (char c : text.toStdString()) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

std::string position(const QPointF& global) {
    return std::to_string(qRound(global.x())) + " " + std::to_string(qRound(global.y()));
}

class ProbeWindow : public QWidget {
public:
    ProbeWindow() {
        setWindowTitle("probe_window");
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_InputMethodEnabled, false);
        // What arrived, shown for screenshots; the label never takes focus or input.
        shown_ = new QLabel(this);
        shown_->setWordWrap(true);
        shown_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        shown_->setAttribute(Qt::WA_TransparentForMouseEvents);
        shown_->setFocusPolicy(Qt::NoFocus);
        QFont font = shown_->font();
        font.setPointSize(16);
        shown_->setFont(font);
    }

protected:
    bool event(QEvent* e) override {
        if (!ready_ && (e->type() == QEvent::WindowActivate || e->type() == QEvent::FocusIn) && isActiveWindow()) {
            ready_ = true;
            emitLine("ready");
        }
        return QWidget::event(e);
    }
    void showEvent(QShowEvent*) override {
        activateWindow();
        setFocus();
    }
    void resizeEvent(QResizeEvent*) override { shown_->setGeometry(rect().adjusted(16, 16, -16, -16)); }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) {
            emitLine("press " + position(e->globalPosition()));
            showReceived("[click] ");
        }
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) emitLine("release " + position(e->globalPosition()));
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        emitLine("move " + position(e->globalPosition()) + " " + std::to_string(int(e->buttons())));
    }
    void wheelEvent(QWheelEvent* e) override {
        emitLine("wheel " + std::to_string(e->angleDelta().y()));
        showReceived(e->angleDelta().y() > 0 ? "[scroll up] " : "[scroll down] ");
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (e->text().isEmpty()) return;
        emitLine("text " + escaped(e->text()));
        showReceived(e->text());
    }

private:
    void showReceived(const QString& text) { shown_->setText(shown_->text() + text); }
    bool ready_ = false;
    QLabel* shown_ = nullptr;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ProbeWindow window;
    const QStringList args = app.arguments();
    if (args.size() == 5) {
        window.setGeometry(args[1].toInt(), args[2].toInt(), args[3].toInt(), args[4].toInt());
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window.setGeometry(area.adjusted(area.width() / 20, area.height() / 20, -area.width() / 20, -area.height() / 20));
    }
    window.show();
    return app.exec();
}
