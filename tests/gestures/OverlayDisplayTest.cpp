// The ring and the HUD on a real X server with a compositor: screenshots are kept under
// $QUORVEL_ARTIFACTS/overlays and their pixels checked; an XTest click at the ring reaches the window below.
#include "OverlayX11.h"

#include "QuorvelApp/gestures/ModeHUD.h"
#include "QuorvelApp/gestures/WinkProgressOverlay.h"
#include "QuorvelApp/platform/MainQueue.h"
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/QtMainQueue.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace quorvel;
namespace x11 = quorvel::testing::x11;

namespace {

const QColor kBackground(40, 120, 200);

// A full-screen window of one colour beneath the overlays; it records the presses that reach it.
class Backdrop : public QWidget {
public:
    Backdrop() : QWidget(nullptr, Qt::FramelessWindowHint) {
        setGeometry(QGuiApplication::primaryScreen()->geometry());
        setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, kBackground);
        setPalette(palette);
    }
    std::vector<QPoint> presses;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        presses.push_back(event->globalPosition().toPoint());
    }
};

// Runs the event loop for real, blocking when idle, so that Qt flushes its X requests as the program would.
void runEventsFor(double seconds) {
    if (seconds <= 0) return;
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

template <class Condition>
bool runEventsUntil(Condition condition, double seconds = 5.0) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.nsecsElapsed() > qint64(seconds * 1e9)) return false;
        runEventsFor(0.005);
    }
    return true;
}

// Time left for the compositor to catch up with the last change before the root window is read.
constexpr double kSettle = 0.05;

// The screen, or a part of it (a small part is read quickly, for moments that matter).
QImage grabScreen(QRect area = {}) {
    runEventsFor(kSettle);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (area.isNull()) area = screen->geometry();
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Keeps a screenshot as a test artefact.
void keep(const QImage& image, const char* name) {
    const char* artifacts = std::getenv("QUORVEL_ARTIFACTS");
    const QString dir = QString(artifacts ? artifacts : "artifacts") + "/overlays";
    QDir().mkpath(dir);
    image.save(dir + "/" + name + ".png");
}

int brightness(QColor c) { return (c.red() + c.green() + c.blue()) / 3; }

class OverlayDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY")) return;
        // Translucency needs a compositor, and Qt picks its window visuals when the windows are made.
        if (!x11::compositorRunning()) {
            compositor = new QProcess;
            compositor->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
            compositor->setProgram("xcompmgr");
            compositor->start();
            for (int i = 0; i < 200 && !x11::compositorRunning(); ++i) compositor->waitForFinished(25);
        }
        static int argc = 1;
        static char name[] = "overlay_display_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        setMainQueueBackend(std::make_shared<QtMainQueue>());
    }
    static void TearDownTestSuite() {
        setMainQueueBackend(nullptr);
        if (compositor) {
            compositor->terminate();
            compositor->waitForFinished(3000);
            delete compositor;
            compositor = nullptr;
        }
    }
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
        ASSERT_TRUE(x11::compositorRunning()) << "xcompmgr did not start";
        backdrop = std::make_unique<Backdrop>();
        backdrop->show();
        ASSERT_TRUE(runEventsUntil([&] { return backdrop->windowHandle() && backdrop->windowHandle()->isExposed(); }));
        runEventsFor(0.2);
    }
    void TearDown() override { backdrop.reset(); }

    static inline QProcess* compositor = nullptr;
    static inline QApplication* app = nullptr;
    std::unique_ptr<Backdrop> backdrop;
};

TEST_F(OverlayDisplay, RingDrawsTrackAndArcAtThePointerAndLetsClicksThrough) {
    const QPoint pointer(400, 300);
    x11::movePointer(pointer.x(), pointer.y());
    ASSERT_TRUE(runEventsUntil([&] { return QCursor::pos() == pointer; }));

    auto overlay = WinkProgressOverlay::create(1.5);
    overlay->show();
    runEventsFor(0.75 - kSettle);
    const QImage shot = grabScreen();
    keep(shot, "ring_half");
    ASSERT_NE(overlay->panel(), nullptr);
    EXPECT_EQ(overlay->panel()->geometry().center() + QPoint(1, 1), pointer) << "64 wide: centre between pixels";

    const int r = 26;  // the circle is 52 across
    const QColor top = shot.pixelColor(pointer + QPoint(0, -r)), right = shot.pixelColor(pointer + QPoint(r, 0));
    const QColor left = shot.pixelColor(pointer + QPoint(-r, 0));
    const QColor middle = shot.pixelColor(pointer), far = shot.pixelColor(pointer + QPoint(60, 60));
    EXPECT_GT(brightness(top), 230) << "white arc from the top";
    EXPECT_GT(brightness(right), 230) << "clockwise through the right";
    // The track darkens what lies behind it without hiding it.
    EXPECT_LT(left.blue(), kBackground.blue() * 0.8);
    EXPECT_GT(left.blue(), kBackground.blue() * 0.2);
    EXPECT_GT(left.blue(), left.red());
    EXPECT_EQ(middle, kBackground) << "the ring's middle is clear";
    EXPECT_EQ(far, kBackground);

    // The pointer is always at the ring's centre, so a click there would hit the ring if it took input.
    ASSERT_TRUE(overlay->panel()->geometry().contains(QCursor::pos()));
    x11::clickLeft();
    ASSERT_TRUE(runEventsUntil([&] { return !backdrop->presses.empty(); }, 3.0)) << "the click stopped at the ring";
    EXPECT_EQ(backdrop->presses.front(), pointer);

    // The ring follows the pointer.
    x11::movePointer(700, 500);
    runEventsFor(0.2);
    EXPECT_EQ(overlay->panel()->geometry().center() + QPoint(1, 1), QPoint(700, 500));
    overlay->hide();
}

TEST_F(OverlayDisplay, HudShowsInTheMiddleFadesFromSixTenthsAndIsGoneAfterOneSecond) {
    // The HUD keeps time on the main queue. A manual one stands still while the screen is read, so each
    // reading shows the HUD at an exact age however slowly a loaded machine exposes and draws it (against
    // the wall clock, a late exposure once had the HUD gone at what the test took for 0.8 s).
    struct Clock {
        std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
        double age = 0;
        Clock() { setMainQueueBackend(queue); }
        ~Clock() { setMainQueueBackend(std::make_shared<QtMainQueue>()); }
        void moveTo(double seconds) {
            queue->advance(seconds - age);
            age = seconds;
        }
    } clock;
    x11::movePointer(5, 5);
    showModeHUD("Click Mode");
    clock.queue->drain();
    ASSERT_TRUE(runEventsUntil([] {
        QWidget* panel = currentModeHUDPanel();
        return panel && panel->windowHandle() && panel->windowHandle()->isExposed();
    }));

    // No window manager: the visible frame is the whole 1280 x 800 screen, so the square spans 510..770, 270..530.
    const QRect square(510, 270, 260, 260);
    EXPECT_EQ(currentModeHUDPanel()->geometry(), square);
    const QPoint inside(square.left() + 20, square.center().y());

    clock.moveTo(0.3);
    const QImage shown = grabScreen();
    keep(shown, "hud_shown");
    const QColor full = shown.pixelColor(inside);
    EXPECT_LT(full.blue(), kBackground.blue() * 0.5) << "a dark square";
    EXPECT_GT(full.blue(), full.red()) << "translucent: the blue behind shows through";
    EXPECT_EQ(shown.pixelColor(square.left() - 5, square.center().y()), kBackground);
    EXPECT_EQ(shown.pixelColor(square.topLeft() + QPoint(1, 1)), kBackground) << "rounded corner";
    int white = 0;
    for (int y = square.center().y() - 30; y < square.center().y() + 30; ++y)
        for (int x = square.left() + 10; x < square.right() - 10; ++x)
            white += brightness(shown.pixelColor(x, y)) > 230 ? 1 : 0;
    EXPECT_GT(white, 300) << "white text in the middle";

    clock.moveTo(0.6);
    EXPECT_EQ(grabScreen().pixelColor(inside), full) << "fully shown until 0.6 s";

    clock.moveTo(0.8);
    const QImage fading = grabScreen();
    keep(fading, "hud_fading");
    const double fraction = double(kBackground.blue() - fading.pixelColor(inside).blue()) /
                            double(kBackground.blue() - full.blue());
    // Linear from 1 at 0.6 s to 0 at 1.0 s: half at 0.8 s, within a frame's step and the blending's rounding.
    EXPECT_GT(fraction, 0.4);
    EXPECT_LT(fraction, 0.6);

    clock.moveTo(1.1);
    const QImage gone = grabScreen();
    keep(gone, "hud_gone");
    EXPECT_EQ(currentModeHUDPanel(), nullptr);
    EXPECT_EQ(gone.pixelColor(inside), kBackground);
    EXPECT_EQ(gone.pixelColor(square.center()), kBackground);
}

} // namespace
