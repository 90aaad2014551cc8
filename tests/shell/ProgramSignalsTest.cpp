// The program itself, killed the ways a desktop ends it (Ctrl+C in its terminal, a kill, a closed terminal)
// or quit with Ctrl+Q in its menu window while the mouth holds the left button down: the X server is left
// with no button held and the keymap as it was. The program runs on an X server of the test's own, with the
// scripted stand-in of the FaceLandmarker library and the file camera.
#include "support/ChildProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

// Xlib last: its macros clash with Qt headers.
#include "x11/PrivateXServer.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

int countStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    int count = 0;
    for (const auto& line : lines) count += line.rfind(prefix, 0) == 0;
    return count;
}

struct WindowBox {
    QString id;
    int x = 0, y = 0, width = 0, height = 0;
};

// Runs xdotool against the test's server: true when it succeeded; its standard output into `output`.
bool xdotool(const QProcessEnvironment& display, const QStringList& arguments, QString* output = nullptr) {
    QProcess run;
    run.setProcessEnvironment(display);
    run.start("xdotool", arguments);
    const bool done = run.waitForFinished(30000) && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
    if (output) *output = QString::fromUtf8(run.readAllStandardOutput());
    return done;
}

// The mapped windows of a process on the display, as another X client sees them.
std::vector<WindowBox> visibleWindows(const QProcessEnvironment& display, qint64 pid) {
    auto run = [&](const QStringList& arguments) {
        QString output;
        xdotool(display, arguments, &output);
        return output;
    };
    std::vector<WindowBox> out;
    for (const QString& id : run({"search", "--onlyvisible", "--pid", QString::number(pid)}).split('\n', Qt::SkipEmptyParts)) {
        WindowBox box{id.trimmed()};
        for (const QString& line : run({"getwindowgeometry", "--shell", box.id}).split('\n', Qt::SkipEmptyParts)) {
            const int value = line.section('=', 1).toInt();
            if (line.startsWith("X=")) box.x = value;
            if (line.startsWith("Y=")) box.y = value;
            if (line.startsWith("WIDTH=")) box.width = value;
            if (line.startsWith("HEIGHT=")) box.height = value;
        }
        if (box.width > 0 && box.height > 0) out.push_back(box);
    }
    return out;
}

// Every thread's stack of a running process, when gdb is at hand: what a stuck program was doing.
std::string threadStacks(qint64 pid) {
    QProcess gdb;
    gdb.start("gdb", {"-p", QString::number(pid), "-batch", "-nx", "-ex", "thread apply all bt"});
    if (!gdb.waitForFinished(120000)) return "(gdb did not answer)";
    return gdb.readAllStandardOutput().toStdString();
}

template <class Condition>
bool waitUntil(Condition condition, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    do {
        if (condition()) return true;
        QThread::msleep(20);
    } while (clock.elapsed() < timeoutMs);
    return condition();
}

class ProgramOnItsOwnServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "program_signal_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        ASSERT_TRUE(server_.running()) << "Xvfb did not start";
        work_ = fs::temp_directory_path() / ("quorvel-signals-" + std::to_string(::getpid()));
        fs::remove_all(work_);
        fs::create_directories(work_ / "camera");
        // The stand-in ignores the pictures: one grey frame, repeated for 200 s at 30 frames a second.
        std::ofstream(work_ / "frame.ppm", std::ios::binary) << "P6\n320 240\n255\n" << std::string(320 * 240 * 3, char(128));
        for (int i = 0; i < 6000; ++i) {
            char file[32];
            std::snprintf(file, sizeof file, "%05d.ppm", i);
            fs::create_symlink(work_ / "frame.ppm", work_ / "camera" / file);
        }
        // Eyes open; the mouth closed for a second and until the test has set the desktop up, then open for
        // good: a click, then a held press.
        std::ofstream script(work_ / "script.txt");
        for (int i = 0; i < 30; ++i) script << "0 0 0.3\n";
        script << "wait " << go().string() << "\n";
        for (int i = 0; i < 3000; ++i) script << "0 0 1.0\n";
    }
    fs::path go() const { return work_ / "go"; }
    // A script with the mouth closed for good, for a run that is to press nothing.
    fs::path closedMouthScript() const {
        const fs::path path = work_ / "closed.txt";
        std::ofstream script(path);
        for (int i = 0; i < 3000; ++i) script << "0 0 0.3\n";
        return path;
    }

    QProcessEnvironment display() const {
        auto display = QProcessEnvironment::systemEnvironment();
        display.insert("DISPLAY", QString::fromStdString(server_.name()));
        display.remove("QT_QPA_PLATFORM");
        return display;
    }
    // The program's: the test's server, the scripted landmarker, the file camera, no microphone.
    QProcessEnvironment programEnvironment() const {
        auto environment = display();
        environment.insert("LD_LIBRARY_PATH", SCRIPTED_LANDMARKER_DIR);
        environment.insert("QUORVEL_SCRIPTED_LANDMARKER", QString::fromStdString((work_ / "script.txt").string()));
        environment.insert("QUORVEL_CAMERA", QString::fromStdString((work_ / "camera").string()));
        environment.insert("QUORVEL_MICROPHONE", "none");
        return environment;
    }
    void start(QProcess& program) const {
        program.setProcessEnvironment(programEnvironment());
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(PROGRAM, {});
    }
    void TearDown() override { fs::remove_all(work_); }

    quorvel::testing::PrivateXServer server_;
    fs::path work_;
};

class ProgramSignals : public ProgramOnItsOwnServer, public ::testing::WithParamInterface<int> {};
class ProgramQuit : public ProgramOnItsOwnServer {};
class DisplayGone : public ProgramOnItsOwnServer {};
class NoDisplay : public ProgramOnItsOwnServer {};
class ProgramKilled : public ProgramOnItsOwnServer {};
class TwoStarts : public ProgramOnItsOwnServer {};
class HookedProgram : public ProgramOnItsOwnServer {
protected:
    // The program with its test hooks, started during a mouth hold that has pressed the left button.
    void startHolding(std::optional<quorvel::testing::ChildProcess>& program) {
        std::ofstream(go()) << "";
        auto environment = programEnvironment();
        environment.insert("QUORVEL_TEST_HOOKS", QString::fromStdString(work_.string()));
        program.emplace(HOOKED_PROGRAM, QStringList{}, environment);
        ASSERT_TRUE(waitUntil([&] { return server_.pointerButtons() == unsigned(Button1Mask); }, 120000))
            << "the mouth hold did not press the left button; " << program->errors();
    }
    void hook(const char* name) { std::ofstream(work_ / name) << ""; }
};

} // namespace

TEST_P(ProgramSignals, QuitDuringAMouthHoldLeavesNoButtonHeld) {
    const int signal = GetParam();
    quorvel::testing::ChildProcess probe(PROBE_WINDOW, {"100", "80", "900", "600"}, display());
    ASSERT_GE(probe.waitFor("ready"), 0) << "the probe window did not come up";
    // Moved by another client, so that the test process runs no event backend of its own beside the Qt
    // processes it starts (under ThreadSanitizer, such a backend's locked queue was reported as racing once Qt
    // had forked the probe window).
    ASSERT_TRUE(xdotool(display(), {"mousemove", "400", "300"}));
    const int spare = server_.spareKeycodes();

    std::ofstream(go()) << "";
    QProcess program;
    start(program);
    ASSERT_TRUE(program.waitForStarted());

    // The open mouth clicks once, then presses and holds.
    ASSERT_TRUE(probe.waitFor("release", 0, 120000) >= 0) << join(probe.lines());
    const int held = probe.waitFor("press", std::size_t(probe.waitFor("release")) + 1, 60000);
    ASSERT_GE(held, 0) << join(probe.lines());
    ASSERT_EQ(server_.pointerButtons(), unsigned(Button1Mask));

    ::kill(pid_t(program.processId()), signal);
    ASSERT_TRUE(program.waitForFinished(60000)) << "the program did not end";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(server_.pointerButtons(), 0u) << "the left button is still held";
    EXPECT_GE(probe.waitFor("release", std::size_t(held) + 1, 10000), 0) << join(probe.lines());
    EXPECT_EQ(countStartingWith(probe.lines(), "press"), 2);
    EXPECT_EQ(server_.spareKeycodes(), spare);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(param.param == SIGTERM ? "SIGTERM" : param.param == SIGINT ? "SIGINT" : "SIGHUP");
                         });

// Ctrl+Q in the menu window, opened from the tray icon, while the mouth holds the left button down over it.
TEST_F(ProgramQuit, CtrlQDuringAMouthHoldLeavesNoButtonHeld) {
    quorvel::testing::ChildProcess trayer("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                                                     "--height", "32", "--SetDockType", "false", "--transparent", "false"},
                                          display());
    const int spare = server_.spareKeycodes();
    QProcess program;
    start(program);
    ASSERT_TRUE(program.waitForStarted());
    const qint64 pid = program.processId();

    // The program's windows shown on the server: the tray icon, small, once the tray host has taken it in, and
    // the menu window, 270 pixels wide, which opens below it.
    std::optional<WindowBox> icon, menu;
    auto shown = [&](std::optional<WindowBox>& found, auto isIt) {
        return waitUntil([&] {
            for (const auto& box : visibleWindows(display(), pid))
                if (isIt(box)) found = box;
            return found.has_value();
        }, 120000);
    };
    // What the tray host and the program's windows were doing, should the icon not show.
    auto trayReport = [&] {
        trayer.endsWithin(200);  // lets the process object see an end and read what the host wrote
        QString windows;
        xdotool(display(), {"search", "--pid", QString::number(pid)}, &windows);
        return "tray host " + std::string(trayer.state() == QProcess::Running ? "running" : "ended") +
               ", its errors: " + trayer.errors() + "; the program " +
               (program.state() == QProcess::Running ? "running" : "ended") + " with windows (mapped or not): " +
               windows.simplified().toStdString() + "\nthe program's threads:\n" + threadStacks(pid);
    };
    ASSERT_TRUE(shown(icon, [](const WindowBox& box) { return box.width <= 64 && box.height <= 64; }))
        << "no tray icon; " << trayReport();
    ASSERT_TRUE(xdotool(display(), {"mousemove", QString::number(icon->x + icon->width / 2), QString::number(icon->y + icon->height / 2),
                         "click", "1"}));
    ASSERT_TRUE(shown(menu, [](const WindowBox& box) { return box.width > 64; })) << "the menu window did not open";
    // Inside its margin, away from the Quit button: the mouth's click and press leave the window open.
    ASSERT_TRUE(xdotool(display(), {"mousemove", QString::number(menu->x + 4), QString::number(menu->y + 4)}));
    std::ofstream(go()) << "";

    // The click's press and release go out together; a button still down is the held press.
    ASSERT_TRUE(waitUntil([&] { return server_.pointerButtons() == unsigned(Button1Mask); }, 120000))
        << "the mouth hold did not press the left button";
    ASSERT_EQ(program.state(), QProcess::Running);
    ASSERT_TRUE(xdotool(display(), {"key", "ctrl+q"}));
    ASSERT_TRUE(program.waitForFinished(60000)) << "Ctrl+Q did not end the program";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(server_.pointerButtons(), 0u) << "the left button is still held";
    EXPECT_EQ(server_.spareKeycodes(), spare);
}

// The X server goes away under the running program (a logout, a killed or crashed server) while the mouth
// holds the left button down: the program reports an error and ends, and does not crash in its camera,
// face or dictation threads on the way out.
TEST_F(DisplayGone, TheProgramEndsWithAnErrorAndNoCrash) {
    std::ofstream(go()) << "";
    quorvel::testing::ChildProcess program(PROGRAM, {}, programEnvironment());
    ASSERT_GE(program.waitFor("[Dictation] Whisper warmed up", 0, 120000), 0) << program.errors();
    ASSERT_TRUE(waitUntil([&] { return server_.pointerButtons() == unsigned(Button1Mask); }, 120000))
        << "the mouth hold did not press the left button";

    server_.stop();
    ASSERT_TRUE(program.endsWithin(60000)) << "the program did not end";
    const std::string errors = program.errors();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "ended by signal " << program.exitCode() << "\n" << errors;
    EXPECT_EQ(program.exitCode(), 1) << errors;
}

// Started with no X display to reach (none set, or one nobody serves): a message that says so and a failure
// status, where Qt alone would abort.
TEST_F(NoDisplay, TheProgramSaysSoAndFails) {
    const struct {
        const char* display;
        const char* says;
    } cases[] = {
        {"", "no X display is set"},
        {":65000", "cannot open the X display \":65000\""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.display);
        auto environment = programEnvironment();
        if (*row.display) environment.insert("DISPLAY", row.display);
        else environment.remove("DISPLAY");
        quorvel::testing::ChildProcess program(PROGRAM, {}, environment);
        ASSERT_TRUE(program.endsWithin(60000)) << "the program did not end";
        const std::string errors = program.errors();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "ended by signal " << program.exitCode() << "\n" << errors;
        EXPECT_EQ(program.exitCode(), 1);
        EXPECT_NE(errors.find(row.says), std::string::npos) << errors;
    }
}

// SIGKILL (or a crash) during a mouth hold gives nothing back: the left button stays held, and with it a
// click on the tray icon only releases, so the menu and its Quit cannot be reached. The next start releases it.
TEST_F(ProgramKilled, TheNextStartReleasesTheButtonTheKilledRunHeld) {
    std::ofstream(go()) << "";
    {
        quorvel::testing::ChildProcess killed(PROGRAM, {}, programEnvironment());
        ASSERT_TRUE(waitUntil([&] { return server_.pointerButtons() == unsigned(Button1Mask); }, 120000))
            << "the mouth hold did not press the left button; " << killed.errors();
        ::kill(pid_t(killed.processId()), SIGKILL);
        ASSERT_TRUE(killed.endsWithin(60000));
    }
    ASSERT_EQ(server_.pointerButtons(), unsigned(Button1Mask)) << "the killed run released the button itself";

    auto environment = programEnvironment();
    environment.insert("QUORVEL_SCRIPTED_LANDMARKER", QString::fromStdString(closedMouthScript().string()));
    quorvel::testing::ChildProcess next(PROGRAM, {}, environment);
    ASSERT_TRUE(next.started());
    // Released as the program starts, before the models load; the deadline leaves room for a loaded machine.
    EXPECT_TRUE(waitUntil([&] { return server_.pointerButtons() == 0u; }, 10000))
        << "the left button is still held; " << next.errors();
}

// A second start on the same display refuses, so that one open mouth clicks once, not twice 20-40 ms apart
// (which applications read as a double-click).
TEST_F(TwoStarts, TheSecondSaysSoAndEndsAndOneOpenMouthClicksOnce) {
    quorvel::testing::ChildProcess probe(PROBE_WINDOW, {"100", "80", "900", "600"}, display());
    ASSERT_GE(probe.waitFor("ready"), 0) << "the probe window did not come up";
    ASSERT_TRUE(xdotool(display(), {"mousemove", "400", "300"}));
    // The mouth opens for a moment once the test says go: one click, no hold.
    {
        std::ofstream script(work_ / "script.txt");
        for (int i = 0; i < 30; ++i) script << "0 0 0.3\n";
        script << "wait " << go().string() << "\n";
        for (int i = 0; i < 6; ++i) script << "0 0 1.0\n";
        for (int i = 0; i < 3000; ++i) script << "0 0 0.3\n";
    }
    const int spare = server_.spareKeycodes();
    quorvel::testing::ChildProcess first(PROGRAM, {}, programEnvironment());
    ASSERT_GE(first.waitFor("[Dictation] Whisper warmed up", 0, 120000), 0) << first.errors();

    quorvel::testing::ChildProcess second(PROGRAM, {}, programEnvironment());
    ASSERT_TRUE(second.endsWithin(60000)) << "the second start runs too";
    const std::string errors = second.errors();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(second.exitCode(), 1) << errors;
    EXPECT_NE(errors.find("QuorvelApp already runs on the display \"" + server_.name() + "\""), std::string::npos) << errors;
    EXPECT_EQ(server_.spareKeycodes(), spare);

    std::ofstream(go()) << "";
    ASSERT_GE(probe.waitFor("release", 0, 120000), 0) << join(probe.lines());
    // Once the first run has ended, nothing more can come: a pointer move after it marks the end of the input.
    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.endsWithin(60000));
    ASSERT_TRUE(xdotool(display(), {"mousemove", "500", "310"}));
    ASSERT_GE(probe.waitFor("move 500 310"), 0) << join(probe.lines());
    EXPECT_EQ(countStartingWith(probe.lines(), "press"), 1) << join(probe.lines());
    EXPECT_EQ(countStartingWith(probe.lines(), "release"), 1) << join(probe.lines());
}

// The main loop ends other than through Quit (a quit event, as Qt's session management sends at logout):
// the same finish runs, so no button stays held and the keymap is as it was.
TEST_F(HookedProgram, AQuitEventLeavesNoButtonHeld) {
    const int spare = server_.spareKeycodes();
    std::optional<quorvel::testing::ChildProcess> program;
    startHolding(program);
    hook("post-quit");
    ASSERT_TRUE(program->endsWithin(60000)) << "the quit event did not end the program";
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0) << program->errors();
    EXPECT_EQ(server_.pointerButtons(), 0u) << "the left button is still held";
    EXPECT_EQ(server_.spareKeycodes(), spare);
}

// The GUI thread hangs, so the quit that a signal asks for never runs: the signals' own thread releases
// the button on a connection of its own, and a second SIGTERM ends the program at once.
TEST_F(HookedProgram, WithTheGuiThreadStuckASignalStillReleasesTheButtonAndASecondEndsIt) {
    const int spare = server_.spareKeycodes();
    std::optional<quorvel::testing::ChildProcess> program;
    startHolding(program);
    hook("stall");
    ASSERT_GE(program->waitFor("stalled", 0, 60000), 0) << program->errors();

    ::kill(pid_t(program->processId()), SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return server_.pointerButtons() == 0u; }, 10000)) << "the left button is still held";
    EXPECT_EQ(server_.spareKeycodes(), spare);
    ASSERT_EQ(program->state(), QProcess::Running) << "ended without its GUI thread";

    ::kill(pid_t(program->processId()), SIGTERM);
    ASSERT_TRUE(program->endsWithin(10000)) << "a second SIGTERM did not end the program";
    EXPECT_EQ(program->exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(program->exitCode(), SIGTERM);
}
