// Typing as the user sees it: from the typeText call to the last character received by an X client (the
// probe window, in a process of its own), on an X server this benchmark starts for itself. Side by side in
// one run: a 100-character English sentence and a 40-character mixed-script text, on the US layout and on
// the Russian one (whose Latin letters must go through spare keycodes), and libxdo's xdo_enter_text_window
// on the same texts for comparison. "exact" is the share of runs whose text arrived unchanged.
#include "QuorvelApp/input/Input.h"
#include "QuorvelApp/platform/QtMainQueue.h"
#include "support/ChildProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

// Xlib last: its macros clash with Qt headers.
#include "QuorvelApp/platform/x11/XTestEventSystem.h"
#include "x11/PrivateXServer.h"
#ifdef QUORVEL_HAVE_XDO
extern "C" {
#include <xdo.h>
}
#endif

using namespace quorvel;

namespace {

const std::string english =
    "Please send the quarterly report to Michael before Friday afternoon, and copy Jennifer on it. Thanks";
const std::string mixed = "Grüße, мир! 你好 👍🏽 Ωμέγα ça va? ok 日本語です!";

quorvel::testing::PrivateXServer* server = nullptr;
quorvel::testing::ChildProcess* probe = nullptr;
std::shared_ptr<XTestEventSystem> events;

std::string receivedSince(std::size_t mark) {
    std::string text;
    const auto& lines = probe->lines();
    for (std::size_t i = mark; i < lines.size(); ++i)
        if (lines[i].rfind("text ", 0) == 0) text += lines[i].substr(5);
    return text;
}

// Waits until the probe has as much text as expected, or nothing more comes for two seconds.
std::string awaitText(std::size_t mark, std::size_t expectedSize) {
    QDeadlineTimer quiet(2000);
    std::size_t lines = probe->lines().size();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::string text = receivedSince(mark);
        if (text.size() >= expectedSize || quiet.hasExpired()) return text;
        probe->waitFor("", probe->lines().size(), 1);
        if (probe->lines().size() != lines) {
            lines = probe->lines().size();
            quiet.setRemainingTime(2000);
        }
    }
}

void useLayout(const char* layout) {
    server->run(std::string("setxkbmap ") + layout);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the probe reloads its keymap
}

template <class Type>
void measure(benchmark::State& state, const std::string& text, Type type) {
    int exact = 0;
    for (auto _ : state) {
        const std::size_t mark = probe->lines().size();
        const auto start = std::chrono::steady_clock::now();
        type(text);
        const std::string received = awaitText(mark, text.size());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        exact += received == text;
        // Idle between runs, as between two dictated sentences: spare keycodes go back meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    state.counters["exact"] = double(exact) / double(state.iterations());
    state.counters["chars"] = double(QString::fromStdString(text).toUcs4().size());
}

void typeWithProgram(const std::string& text) { typeText(text); }

void BM_TypeText(benchmark::State& state, const char* layout, const std::string* text) {
    useLayout(layout);
    measure(state, *text, typeWithProgram);
}

BENCHMARK_CAPTURE(BM_TypeText, English_us, "us", &english)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_TypeText, Mixed_us, "us", &mixed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_TypeText, English_de, "de", &english)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_TypeText, English_ru, "ru", &english)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_TypeText, Mixed_ru, "ru", &mixed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A click right after a text that went through spare keycodes: from performClick to the release received,
// while the keycodes wait to be put back (they go back no sooner than 400 ms after their last press). The
// wait may hold up nothing queued: the click goes out at once.
void BM_ClickAfterSpareKeycodeText(benchmark::State& state) {
    useLayout("us");
    const std::string text = "Ωμέγα ça va";
    Event move;
    move.type = EventType::mouseMoved;
    move.location = {400, 300};
    events->post(EventTapLocation::hid, move);
    for (auto _ : state) {
        std::size_t mark = probe->lines().size();
        typeText(text);
        awaitText(mark, text.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // typing idle: the put-back is due
        mark = probe->lines().size();
        const auto start = std::chrono::steady_clock::now();
        performClick();
        QCoreApplication::processEvents(QEventLoop::AllEvents);  // the main queue posts the click
        probe->waitFor("release", mark, 5000);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}
BENCHMARK(BM_ClickAfterSpareKeycodeText)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

#ifdef QUORVEL_HAVE_XDO
void BM_Libxdo(benchmark::State& state, const char* layout, const std::string* text, int delayMicroseconds) {
    useLayout(layout);
    xdo_t* xdo = xdo_new(server->name().c_str());
    measure(state, *text, [&](const std::string& t) { xdo_enter_text_window(xdo, CURRENTWINDOW, t.c_str(), useconds_t(delayMicroseconds)); });
    xdo_free(xdo);
}
// 12 ms is libxdo's own suggestion; 0 is as fast as it goes.
BENCHMARK_CAPTURE(BM_Libxdo, English_us_delay0, "us", &english, 0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Libxdo, English_us_delay12ms, "us", &english, 12000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Libxdo, Mixed_us_delay0, "us", &mixed, 0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Libxdo, Mixed_us_delay12ms, "us", &mixed, 12000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Libxdo, English_ru_delay12ms, "ru", &english, 12000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

} // namespace

int main(int argc, char** argv) {
    quorvel::testing::PrivateXServer xserver;
    if (!xserver.running()) {
        std::fputs("Xvfb did not start\n", stderr);
        return 1;
    }
    server = &xserver;
    auto display = QProcessEnvironment::systemEnvironment();
    display.insert("DISPLAY", QString::fromStdString(xserver.name()));
    display.remove("QT_QPA_PLATFORM");
    setenv("DISPLAY", xserver.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);  // this process shows nothing; the probe is the X client
    QGuiApplication application(argc, argv);
    setMainQueueBackend(std::make_shared<QtMainQueue>());
    events = std::make_shared<XTestEventSystem>();
    setEventSystem(events);
    quorvel::testing::ChildProcess window(PROBE_WINDOW, {"100", "80", "900", "600"}, display);
    probe = &window;
    if (window.waitFor("ready") < 0) {
        std::fputs("the probe window did not come up\n", stderr);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    setEventSystem(nullptr);
    events.reset();
    return 0;
}
