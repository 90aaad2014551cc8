/*
 * Tests the wink progress ring with the fixture's manual queue and a wall clock moved by hand:
 * each test shows or hides the overlay, advances the queue so that its repeating timer ticks, and
 * reads the model's progress, the panel widget and the timer state. RingWatcher filters every
 * application event and logs each ring panel's show and hide, while TimerCountingQueue wraps the
 * manual queue to record how many earlier timers were still valid whenever a new one starts.
 * Progress is read only after a tick, since the ring updates only on its timer. Two standalone
 * tests check the window flags of the ring and the HUD, and draw the ring widget at fixed fill
 * levels.
 */
#include "OverlayTestSupport.h"

#include "QuorvelApp/gestures/ModeHUD.h"
#include "QuorvelApp/gestures/WinkProgressOverlay.h"
#include "QuorvelApp/gestures/WinkProgressRing.h"

#include <QImage>
#include <QPointer>

#include <string>

using namespace quorvel;
using quorvel::testing::OverlayFixture;
using quorvel::testing::windowsNamed;

namespace {

constexpr double kTick = WinkProgressOverlay::tickInterval;

// Logs every show and hide of a ring panel, whether another ring was on screen at that moment, and how
// many other ring panels existed when one was freed.
class RingWatcher : public QObject {
public:
    // The filter is installed on the application, so it sees the events of every object; it is
    // removed on destruction so that none outlive the watcher.
    RingWatcher() { qApp->installEventFilter(this); }
    ~RingWatcher() override { qApp->removeEventFilter(this); }
    std::vector<std::string> log;
    int maxVisibleAtShow = 0;
    std::vector<size_t> othersAtFree;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        // Only ring panels are logged; returning false always lets every event continue to its
        // target.
        if (object->objectName() != "WinkProgressPanel" || !object->isWidgetType()) return false;
        // The object's address serves as its name in the log, the same form id() produces below.
        const auto name = std::to_string(reinterpret_cast<std::uintptr_t>(object));
        if (event->type() == QEvent::Show) {
            int visible = 0;
            for (QWidget* w : windowsNamed("WinkProgressPanel")) visible += w->isVisible() ? 1 : 0;
            maxVisibleAtShow = std::max(maxVisibleAtShow, visible);
            log.push_back("show " + name);
            // When the panel is freed, the callback counts the other ring panels that still exist
            // at that moment.
            connect(object, &QObject::destroyed, this, [this, object] {
                size_t others = 0;
                for (QWidget* w : windowsNamed("WinkProgressPanel")) others += w != object ? 1 : 0;
                othersAtFree.push_back(others);
            });
        } else if (event->type() == QEvent::Hide) {
            log.push_back("hide " + name);
        }
        return false;
    }
};

// The manual queue, noting how many repeating timers were still running whenever a new one was started.
class TimerCountingQueue : public MainQueueBackend {
public:
    explicit TimerCountingQueue(std::shared_ptr<ManualMainQueue> inner) : inner_(std::move(inner)) {}
    void async(std::function<void()> work) override { inner_->async(std::move(work)); }
    void asyncAfter(double seconds, std::function<void()> work) override {
        inner_->asyncAfter(seconds, std::move(work));
    }
    double now() const override { return inner_->now(); }
    bool isMainThread() const override { return inner_->isMainThread(); }
    // Counts the earlier timers that are still valid before starting the new one; a timer whose
    // handle has been dropped has an expired weak pointer and is skipped.
    std::unique_ptr<RepeatingTimer> scheduleRepeating(double interval, std::function<void()> tick) override {
        int running = 0;
        for (auto& weak : timers_)
            if (auto t = weak.lock(); t && (*t)->isValid()) ++running;
        runningAtStart.push_back(running);
        // The inner timer is held behind a shared pointer so that the queue can still inspect it
        // through a weak pointer after the handle has been given to the caller.
        auto timer = std::make_shared<std::unique_ptr<RepeatingTimer>>(inner_->scheduleRepeating(interval, std::move(tick)));
        timers_.push_back(timer);
        return std::make_unique<Handle>(timer);
    }
    std::vector<int> runningAtStart;

private:
    // Forwards to the inner timer, so invalidating the handle is what the count at the next start
    // sees.
    struct Handle : RepeatingTimer {
        explicit Handle(std::shared_ptr<std::unique_ptr<RepeatingTimer>> t) : timer(std::move(t)) {}
        void invalidate() override { (*timer)->invalidate(); }
        bool isValid() const override { return (*timer)->isValid(); }
        std::shared_ptr<std::unique_ptr<RepeatingTimer>> timer;
    };
    std::shared_ptr<ManualMainQueue> inner_;
    std::vector<std::weak_ptr<std::unique_ptr<RepeatingTimer>>> timers_;
};

class WinkProgressOverlayTest : public OverlayFixture {
protected:
    // The counting queue replaces the fixture's queue as the backend before the overlay is made,
    // so every timer the overlay starts passes through it.
    void SetUp() override {
        OverlayFixture::SetUp();
        counting = std::make_shared<TimerCountingQueue>(queue);
        setMainQueueBackend(counting);
        overlay = WinkProgressOverlay::create(1.5);
        overlay->model().objectWillChange.subscribe([this] { ++publishes; });
    }
    std::shared_ptr<TimerCountingQueue> counting;
    std::shared_ptr<WinkProgressOverlay> overlay;
    int publishes = 0;
};

std::string id(QObject* object) { return std::to_string(reinterpret_cast<std::uintptr_t>(object)); }

TEST_F(WinkProgressOverlayTest, ShowWhileShownTakesTheOldRingDownBeforeMakingTheNewOne) {
    RingWatcher watcher;
    overlay->show();
    // 0.5 s of the 1.5 s duration gives 1/3, read after the queue has ticked.
    wall += 0.5;
    queue->advance(0.1);
    EXPECT_NEAR(overlay->model().progress, 1.0 / 3, 1e-12);
    QPointer<QWidget> first = overlay->panel();
    const std::string firstId = id(first);

    overlay->show();
    QWidget* second = overlay->panel();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first.isNull()) << "the old panel must be released";
    EXPECT_EQ(overlay->model().progress, 0.0);
    EXPECT_EQ(watcher.maxVisibleAtShow, 1);
    ASSERT_EQ(watcher.log.size(), 3u);
    EXPECT_EQ(watcher.log[0], "show " + firstId);
    EXPECT_EQ(watcher.log[1], "hide " + firstId);
    EXPECT_EQ(watcher.log[2], "show " + id(second));
    EXPECT_EQ(windowsNamed("WinkProgressPanel").size(), 1u);
    EXPECT_EQ(watcher.othersAtFree, std::vector<size_t>{0}) << "the new panel was made before the old was freed";
    // Both entries are 0: when the second timer started, the first had already stopped.
    EXPECT_EQ(counting->runningAtStart, (std::vector<int>{0, 0})) << "the old timer still ran when the new started";

    // Only the new timer ticks: the old one was due 1/60 s after its phase, inside this window.
    publishes = 0;
    // One and a half ticks hold exactly one tick of the new timer.
    queue->advance(1.5 * kTick);
    EXPECT_EQ(publishes, 1);
}

TEST_F(WinkProgressOverlayTest, HideWhileHiddenOnlyPublishesZero) {
    overlay->hide();
    // Hiding while already hidden still publishes once, with progress 0.
    EXPECT_EQ(publishes, 1);
    EXPECT_EQ(overlay->model().progress, 0.0);
    EXPECT_EQ(overlay->panel(), nullptr);
    EXPECT_FALSE(overlay->timerRunning());
    EXPECT_FALSE(overlay->startTime());

    overlay->show();
    wall += 1.0;
    queue->advance(0.2);
    overlay->hide();
    EXPECT_EQ(overlay->panel(), nullptr);
    EXPECT_FALSE(overlay->timerRunning());
    EXPECT_FALSE(overlay->startTime());
    EXPECT_EQ(overlay->model().progress, 0.0);
    EXPECT_TRUE(windowsNamed("WinkProgressPanel").empty());
    publishes = 0;
    // A full second of queue time with no publish shows that the timer has stopped.
    queue->advance(1.0);
    EXPECT_EQ(publishes, 0) << "no tick after hide";
}

TEST_F(WinkProgressOverlayTest, ProgressIsElapsedOverDurationCappedAtOne) {
    struct Case {
        double elapsed;
        double progress;
    };
    for (const Case& c : {Case{0.75, 0.5}, Case{1.5, 1.0}, Case{1.5000001, 1.0}, Case{30.0, 1.0},
                          Case{-0.3, -0.2} /* a clock set back: only the upper bound applies */}) {
        SCOPED_TRACE(c.elapsed);
        const double shownAt = wall;
        overlay->show();
        wall = shownAt + c.elapsed;
        queue->advance(kTick);
        // Full progress is compared exactly, so the cap must produce 1.0 itself rather than a
        // value near it.
        if (c.progress == 1.0)
            EXPECT_EQ(overlay->model().progress.get(), 1.0) << "exactly full";
        else
            EXPECT_NEAR(overlay->model().progress, c.progress, 1e-9);
        overlay->hide();
        // Winding the wall clock back makes each case start from the same time.
        wall = shownAt;
    }
}

TEST_F(WinkProgressOverlayTest, EveryTickAfterTheDurationPublishesExactlyOne) {
    overlay->show();
    wall += 1.5;
    for (int i = 0; i < 5; ++i) {
        publishes = 0;
        // Each tick publishes, even though progress stays at 1.0 and the wall clock keeps moving.
        queue->advance(kTick);
        EXPECT_EQ(publishes, 1);
        EXPECT_EQ(overlay->model().progress.get(), 1.0);
        wall += 0.4;
    }
    EXPECT_TRUE(overlay->timerRunning());
}

TEST_F(WinkProgressOverlayTest, RingIsCentredOnThePointerAndFollowsIt) {
    overlay->show();  // pointer (400, 500) from the bottom of an 800-high screen
    ASSERT_NE(overlay->panel(), nullptr);
    // The screen's y of 500 counts up from the bottom, so on an 800-high screen the centre is at
    // 300, and the 64 by 64 panel starts 32 up and left.
    EXPECT_EQ(overlay->panel()->geometry(), QRect(400 - 32, 300 - 32, 64, 64));
    EXPECT_TRUE(overlay->panel()->isVisible());
    screen->mouse = {100, 700};
    EXPECT_EQ(overlay->panel()->pos(), QPoint(368, 268)) << "moves only on a tick";
    queue->advance(kTick);
    // The mouse at (100, 700) maps to 800 - 700 = 100, so the panel moves to (68, 68).
    EXPECT_EQ(overlay->panel()->pos(), QPoint(100 - 32, 100 - 32));
}

TEST_F(WinkProgressOverlayTest, HideThenShowStartsAgainFromZeroWithANewPanel) {
    overlay->show();
    wall += 1.2;
    queue->advance(kTick);
    // 1.2 / 1.5 gives 0.8.
    EXPECT_NEAR(overlay->model().progress, 0.8, 1e-12);
    QPointer<QWidget> first = overlay->panel();
    overlay->hide();
    wall += 0.05;
    queue->advance(0.05);
    overlay->show();
    EXPECT_TRUE(first.isNull());
    EXPECT_NE(overlay->panel(), nullptr);
    EXPECT_EQ(overlay->model().progress, 0.0);
    wall += 0.75;
    queue->advance(kTick);
    // 0.75 s after the new start gives 0.5, because time spent before hiding is not carried over.
    EXPECT_DOUBLE_EQ(overlay->model().progress, 0.5);
}

TEST_F(WinkProgressOverlayTest, ReleasedOverlayLeavesNoWindowAndItsTimerDoesNothing) {
    overlay->show();
    std::weak_ptr<WinkProgressOverlay> weak = overlay;
    overlay.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(windowsNamed("WinkProgressPanel").empty());
    // Nothing is checked here; the queue simply runs whatever was due after the overlay was freed.
    queue->advance(0.5);
}

// This test has no fixture, so it sets and clears the queue backend itself.
TEST(OverlayWindows, RingLetsInputThroughAndTheHudDoesNot) {
    quorvel::testing::application();
    auto queue = std::make_shared<ManualMainQueue>();
    setMainQueueBackend(queue);
    auto overlay = WinkProgressOverlay::create(1.5);
    overlay->show();
    QWidget* ring = overlay->panel();
    const Qt::WindowFlags common = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
    EXPECT_EQ(ring->windowFlags() & common, common);
    EXPECT_TRUE(ring->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(ring->windowFlags() & Qt::X11BypassWindowManagerHint) << "on every desktop, never managed";
    EXPECT_TRUE(ring->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(ring->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(ring->size(), QSize(64, 64));

    // Draining the queue makes the HUD panel exist before its flags are read.
    showModeHUD("Click Mode");
    queue->drain();
    QWidget* hud = currentModeHUDPanel();
    ASSERT_NE(hud, nullptr);
    EXPECT_EQ(hud->windowFlags() & common, common);
    EXPECT_FALSE(hud->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_FALSE(hud->windowFlags() & Qt::X11BypassWindowManagerHint);
    EXPECT_TRUE(hud->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(hud->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(hud->size(), QSize(260, 260));
    overlay->hide();
    // Advancing two seconds lets the HUD finish its course before the backend is cleared.
    queue->advance(2.0);
    setMainQueueBackend(nullptr);
}

// The ring drawn at several fill levels: white where the arc has reached, dark track elsewhere.
TEST(WinkProgressRingDrawing, ArcStartsAtTheTopAndGrowsClockwiseOverTheTrack) {
    quorvel::testing::application();
    enum Look { Track, Arc };
    struct Case {
        double progress;
        Look top, right, bottom, left;
    };
    // Each case lists what the four points on the circle should show at that fill: one quarter
    // reaches the right, one half reaches the bottom.
    for (const Case& c : {Case{0.0, Track, Track, Track, Track}, Case{0.25, Arc, Arc, Track, Track},
                          Case{0.5, Arc, Arc, Arc, Track}, Case{1.0, Arc, Arc, Arc, Arc}}) {
        SCOPED_TRACE(c.progress);
        auto model = std::make_shared<WinkProgressModel>();
        model->progress.set(c.progress);
        WinkProgressRing ring(model);
        ring.resize(64, 64);
        const QImage image = ring.grab().toImage();  // grab() applies the shadow effect, render() does not
        // Points on the circle, 26 from the centre (52 across, 6 in from each edge).
        const std::pair<QPoint, Look> points[] = {
            {{32, 6}, c.top}, {{58, 32}, c.right}, {{32, 58}, c.bottom}, {{6, 32}, c.left}};
        for (auto [point, look] : points) {
            SCOPED_TRACE(::testing::Message() << point.x() << "," << point.y());
            const QColor pixel = image.pixelColor(point);
            // The arc is near-white and near-opaque; the track is dark and partly transparent,
            // with alpha between 70 and 180.
            if (look == Arc) {
                EXPECT_GT(pixel.red(), 220);
                EXPECT_GT(pixel.alpha(), 220);
            } else {
                EXPECT_LT(pixel.red(), 40);
                EXPECT_GT(pixel.alpha(), 70);
                EXPECT_LT(pixel.alpha(), 180);
            }
        }
        // The centre and the corner lie off the circle, so they stay almost fully transparent.
        EXPECT_LT(image.pixelColor(32, 32).alpha(), 10) << "the middle is clear";
        EXPECT_LT(image.pixelColor(0, 0).alpha(), 10);
    }
}

} // namespace
