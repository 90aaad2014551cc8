// A scaled screen (device pixel ratio 2, here QT_SCALE_FACTOR=2, as Xft.dpi 192 gives on a desktop): the
// pointer that the gesture pipeline reads off the GUI thread comes from the event backend in device pixels
// and must reach it in points, like Qt's own reading, or the scroll dead zone halves and the amounts double.
#include "QuorvelApp/platform/Screen.h"
#include "QuorvelApp/platform/x11/XTestEventSystem.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

// Xlib last: its macros clash with Qt headers.
#include "x11/PrivateXServer.h"

using namespace quorvel;

namespace {

class ScaledScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new quorvel::testing::PrivateXServer();
        ASSERT_TRUE(server_->running()) << "Xvfb did not start";
        setenv("DISPLAY", server_->name().c_str(), 1);
        static int argc = 1;
        static char name[] = "x11_scaled_screen_tests";
        static char* argv[] = {name, nullptr};
        new QGuiApplication(argc, argv);
    }
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0) << "QT_SCALE_FACTOR=2 is not in effect";
        events_ = std::make_shared<XTestEventSystem>();
        ASSERT_TRUE(events_->available());
        setEventSystem(events_);
        setScreenInfo(nullptr);  // the Qt one, made here on the GUI thread
    }
    void TearDown() override { setEventSystem(nullptr); }

    // Puts the pointer at these device pixels and waits until the server has it there.
    void moveToPixels(int x, int y) {
        Event move;
        move.type = EventType::mouseMoved;
        move.location = {double(x), double(y)};
        events_->post(EventTapLocation::hid, move);
        events_->flush();
    }
    // As the gesture pipeline reads it, on its video queue.
    static Point pointerOffTheGuiThread() {
        Point read;
        std::thread([&] { read = screenInfo().mouseLocation(); }).join();
        return read;
    }

    static inline quorvel::testing::PrivateXServer* server_ = nullptr;
    std::shared_ptr<XTestEventSystem> events_;
};

} // namespace

TEST_F(ScaledScreen, ThePointerOffTheGuiThreadIsInPointsAsQtReadsIt) {
    moveToPixels(400, 300);
    const QPoint qt = QCursor::pos();
    EXPECT_EQ(qt, QPoint(200, 150));
    const double height = screenInfo().mainScreenFrame()->size.height;
    EXPECT_EQ(height, 400);  // 800 pixels
    EXPECT_EQ(pointerOffTheGuiThread(), (Point{200, height - 150}));
    EXPECT_EQ(screenInfo().mouseLocation(), (Point{200, height - 150}));  // on the GUI thread, from Qt
}

// The scroll offsets of the pipeline's table, in points, with the amounts they give (10 points of dead zone,
// then one per 5 points): each reads as that many points, not twice as many.
TEST_F(ScaledScreen, ScrollOffsetsReadInPoints) {
    const struct {
        int points;
        double amount;
    } table[] = {{12, 0.4}, {15, 1.0}, {60, 10.0}, {-60, -10.0}, {10, 0.0}};
    const int startX = 800, startY = 600;  // pixels
    for (const auto& row : table) {
        SCOPED_TRACE(row.points);
        moveToPixels(startX, startY);
        const Point start = pointerOffTheGuiThread();
        moveToPixels(startX, startY - 2 * row.points);  // up, in pixels
        const double dy = pointerOffTheGuiThread().y - start.y;
        EXPECT_EQ(dy, row.points);
        const double beyond = dy > 0 ? std::max(dy - 10, 0.0) : std::min(dy + 10, 0.0);
        EXPECT_DOUBLE_EQ(beyond / 5, row.amount);
    }
}
