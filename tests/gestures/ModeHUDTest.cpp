#include "OverlayTestSupport.h"

#include "QuorvelApp/gestures/ModeHUD.h"
#include "QuorvelApp/gestures/ModeHUDContent.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPointer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace quorvel;
using quorvel::testing::OverlayFixture;
using quorvel::testing::windowsNamed;

namespace {

std::string textOf(const QWidget* panel) {
    auto* text = panel ? dynamic_cast<ModeHUDText*>(panel->findChild<QWidget*>("ModeHUDText")) : nullptr;
    return text ? text->text().toStdString() : "<no content>";
}

// Logs shows, hides (with the opacity at that moment) and frees of HUD panels, by their text.
class HudWatcher : public QObject {
public:
    HudWatcher() { qApp->installEventFilter(this); }
    ~HudWatcher() override { qApp->removeEventFilter(this); }
    std::vector<std::string> log;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (object->objectName() != "ModeHUDPanel" || !object->isWidgetType()) return false;
        auto* panel = static_cast<QWidget*>(object);
        if (event->type() == QEvent::Show) {
            const std::string text = textOf(panel);
            log.push_back("show " + text);
            connect(panel, &QObject::destroyed, this, [this, text] { log.push_back("freed " + text); });
        } else if (event->type() == QEvent::Hide) {
            char opacity[16];
            std::snprintf(opacity, sizeof opacity, "%.2f", panel->windowOpacity());
            log.push_back("hide " + textOf(panel) + " " + opacity);
        }
        return false;
    }
};

class ModeHUDTest : public OverlayFixture {
protected:
    // Moves the manual clock to `t` seconds after `origin`.
    void at(double t, double origin) { queue->advance(origin + t - queue->now()); }
    static double opacity() { return currentModeHUDPanel()->windowOpacity(); }
    static constexpr double justAfter = 1e-9;
};

TEST_F(ModeHUDTest, ShowsOnALaterMainQueueTurnWithTheTextCopiedThenFadesAndCloses) {
    {
        std::string text = "Click Mode";
        showModeHUD(text);
        text = "changed after the call";
    }
    EXPECT_EQ(currentModeHUDPanel(), nullptr) << "never shown synchronously";
    EXPECT_TRUE(windowsNamed("ModeHUDPanel").empty());

    queue->drain();
    const double shown = queue->now();
    QWidget* panel = currentModeHUDPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(textOf(panel), "Click Mode");
    EXPECT_TRUE(panel->isVisible());
    // Centred on the visible frame (0, 40, 1280 x 736, from the bottom of an 800-high screen).
    EXPECT_EQ(panel->geometry(), QRect(510, 262, 260, 260));

    at(0.59, shown);
    EXPECT_EQ(opacity(), 1.0);
    at(0.8, shown);
    EXPECT_NEAR(opacity(), 0.5, 0.05);
    at(0.99, shown);
    ASSERT_NE(currentModeHUDPanel(), nullptr);
    EXPECT_LT(opacity(), 0.1);
    at(1.0 + justAfter, shown);
    EXPECT_EQ(currentModeHUDPanel(), nullptr);
    EXPECT_TRUE(windowsNamed("ModeHUDPanel").empty()) << "the closed panel is freed";
}

TEST_F(ModeHUDTest, SecondQuickCallReplacesTheFirstWithoutAFade) {
    HudWatcher watcher;
    showModeHUD("Click Mode");
    showModeHUD("Paused");
    queue->drain();
    const double shown = queue->now();
    EXPECT_EQ(watcher.log, (std::vector<std::string>{"show Click Mode", "hide Click Mode 1.00", "freed Click Mode",
                                                     "show Paused"}));
    EXPECT_EQ(windowsNamed("ModeHUDPanel").size(), 1u);
    EXPECT_EQ(textOf(currentModeHUDPanel()), "Paused");
    at(0.59, shown);
    EXPECT_EQ(opacity(), 1.0);
    at(1.0 + justAfter, shown);
    EXPECT_EQ(currentModeHUDPanel(), nullptr);
}

TEST_F(ModeHUDTest, CallDuringAFadeRemovesTheFadingPanelAndKeepsItsOwnTiming) {
    HudWatcher watcher;
    showModeHUD("Dictate Mode");
    queue->drain();
    const double first = queue->now();
    at(0.7, first);
    QPointer<QWidget> fading = currentModeHUDPanel();
    EXPECT_NEAR(fading->windowOpacity(), 0.75, 0.05);

    showModeHUD("Paused");
    queue->drain();
    const double second = queue->now();
    ASSERT_FALSE(fading.isNull()) << "its fade still holds it";
    EXPECT_FALSE(fading->isVisible());
    EXPECT_EQ(fading->findChild<QWidget*>(), nullptr) << "content removed";
    EXPECT_EQ(textOf(currentModeHUDPanel()), "Paused");

    at(0.4 + justAfter, first + 0.6);  // the old fade completes
    EXPECT_TRUE(fading.isNull());
    ASSERT_EQ(textOf(currentModeHUDPanel()), "Paused") << "the old close leaves the new panel current";
    EXPECT_EQ(opacity(), 1.0);
    at(0.59, second);
    EXPECT_EQ(opacity(), 1.0);
    at(0.8, second);
    EXPECT_NEAR(opacity(), 0.5, 0.05);
    at(1.0 + justAfter, second);
    EXPECT_EQ(currentModeHUDPanel(), nullptr);
    EXPECT_TRUE(windowsNamed("ModeHUDPanel").empty());
    ASSERT_GE(watcher.log.size(), 3u);
    EXPECT_EQ(watcher.log[1].substr(0, 18), "hide Dictate Mode ");
    EXPECT_EQ(watcher.log[2], "show Paused");
}

// "Scroll On" replaced within 0.6 s: its own 0.6 s step comes due while "Scroll Off" is current and must
// leave it alone, so "Scroll Off" stays for its full second.
TEST_F(ModeHUDTest, ScrollOffSoonAfterScrollOnStaysItsFullSecond) {
    HudWatcher watcher;
    showModeHUD("Scroll On");
    queue->drain();
    const double on = queue->now();
    at(0.3, on);
    showModeHUD("Scroll Off");
    queue->drain();
    const double off = queue->now();

    at(0.65, on);  // the replaced panel's fade step has come and gone
    EXPECT_EQ(opacity(), 1.0);
    EXPECT_EQ(windowsNamed("ModeHUDPanel").size(), 1u);
    EXPECT_EQ(textOf(currentModeHUDPanel()), "Scroll Off");
    at(0.59, off);
    EXPECT_EQ(opacity(), 1.0);
    at(0.99, off);
    EXPECT_EQ(textOf(currentModeHUDPanel()), "Scroll Off");
    at(1.0 + justAfter, off);
    EXPECT_EQ(currentModeHUDPanel(), nullptr);
    EXPECT_EQ(watcher.log, (std::vector<std::string>{"show Scroll On", "hide Scroll On 1.00", "freed Scroll On",
                                                     "show Scroll Off", "hide Scroll Off 0.00", "freed Scroll Off"}));
}

TEST_F(ModeHUDTest, CallFromAnotherThreadShowsOnTheMainQueue) {
    std::thread([] { showModeHUD("Dictate Mode"); }).join();
    EXPECT_EQ(currentModeHUDPanel(), nullptr);
    queue->drain();
    EXPECT_EQ(textOf(currentModeHUDPanel()), "Dictate Mode");
}

TEST_F(ModeHUDTest, WithoutAScreenTheHudSitsAtTheOrigin) {
    screen->frame.reset();
    screen->visibleFrame.reset();
    showModeHUD("Paused");
    queue->drain();
    ASSERT_NE(currentModeHUDPanel(), nullptr);
    EXPECT_EQ(currentModeHUDPanel()->pos(), QPoint(0, 0));
    EXPECT_TRUE(currentModeHUDPanel()->isVisible());
}

// The content drawn: clear outside the rounded corners, a faint border, a dark translucent fill and the
// text in white; an empty text leaves the plain square, which fades like any other.
TEST_F(ModeHUDTest, ContentDrawsTheRoundedSquareWithBorderAndText) {
    for (const std::string text : {"Click Mode", ""}) {
        SCOPED_TRACE(text);
        showModeHUD(text);
        queue->drain();
        const double shown = queue->now();
        QWidget* panel = currentModeHUDPanel();
        ASSERT_NE(panel, nullptr);
        QImage image(260, 260, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        panel->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);

        EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0) << "outside the rounded corner";
        const QColor fill = image.pixelColor(20, 130);
        EXPECT_LT(fill.red(), 45);
        EXPECT_GT(fill.alpha(), 150);
        EXPECT_LT(fill.alpha(), 230) << "translucent";
        const QColor border = image.pixelColor(130, 0);
        EXPECT_GT(border.red(), fill.red() + 20) << "the inner border is lighter";
        EXPECT_EQ(image.pixelColor(130, 2), image.pixelColor(130, 5)) << "the border is one point wide";

        int white = 0;
        for (int y = 100; y < 160; ++y)
            for (int x = 20; x < 240; ++x) white += image.pixelColor(x, y).red() > 200 ? 1 : 0;
        if (text.empty())
            EXPECT_EQ(white, 0);
        else
            EXPECT_GT(white, 300);

        at(1.0 + justAfter, shown);
        EXPECT_EQ(currentModeHUDPanel(), nullptr);
    }
}

} // namespace

// A text too wide for one line wraps; the block of lines sits in the middle of the square, and the lines
// within it start at the same left edge, as no multi-line alignment is set.
TEST(ModeHUDTextDrawing, WrappedLinesShareTheLeftEdgeOfTheCentredBlock) {
    quorvel::testing::application();
    // Two words sized from the font in use, so that they wrap whatever the default font is: a first word of
    // 70 to 95 percent of the side, then one of about half its length.
    ModeHUDText probe("", nullptr);
    const QFontMetricsF metrics(probe.font());
    QString first = "W";
    while (metrics.horizontalAdvance(first) < 0.7 * modeHUD::side) first += "W";
    ASSERT_LT(metrics.horizontalAdvance(first), 0.95 * modeHUD::side);
    const QString text = first + " " + first.left(std::max<qsizetype>(1, first.size() / 2));
    ModeHUDText view(text, nullptr);
    view.resize(modeHUD::side, modeHUD::side);
    ASSERT_GT(QFontMetricsF(view.font()).horizontalAdvance(text), modeHUD::side) << "the text must wrap here";
    QImage image(modeHUD::side, modeHUD::side, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);  // the text alone, no window background

    // Ink per line: runs of rows holding white pixels, separated by empty rows.
    struct Line {
        int left = modeHUD::side, right = -1;
    };
    std::vector<Line> lines;
    bool inLine = false;
    for (int y = 0; y < image.height(); ++y) {
        Line row;
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).alpha() > 128) {
                row.left = std::min(row.left, x);
                row.right = std::max(row.right, x);
            }
        }
        if (row.right < 0) {
            inLine = false;
            continue;
        }
        if (!inLine) lines.push_back(row);
        inLine = true;
        lines.back().left = std::min(lines.back().left, row.left);
        lines.back().right = std::max(lines.back().right, row.right);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NEAR(lines[1].left, lines[0].left, 3) << "the second line starts where the first does";
    EXPECT_LT(lines[1].right, lines[0].right - 10) << "the second word is the shorter line";
    EXPECT_NEAR((lines[0].left + lines[0].right) / 2.0, modeHUD::side / 2.0, 4) << "the block is centred";
}
