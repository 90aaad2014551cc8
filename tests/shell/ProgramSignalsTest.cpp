// The program itself, killed the ways a desktop ends it (Ctrl+C in its terminal, a kill, a closed terminal)
// while the mouth holds the left button down: it quits as its Quit command does, so the X server is left
// with no button held and the keymap as it was. The program runs on an X server of the test's own, with the
// scripted stand-in of the FaceLandmarker library and the file camera.
#include "support/ChildProcess.h"

#include <QCoreApplication>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

// Xlib last: its macros clash with Qt headers.
#include "QuorvelApp/platform/x11/XTestEventSystem.h"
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

class ProgramSignals : public ::testing::TestWithParam<int> {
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
        // The stand-in ignores the pictures: one grey frame, repeated for 100 s at 30 frames a second.
        std::ofstream(work_ / "frame.ppm", std::ios::binary) << "P6\n320 240\n255\n" << std::string(320 * 240 * 3, char(128));
        for (int i = 0; i < 3000; ++i) {
            char file[32];
            std::snprintf(file, sizeof file, "%05d.ppm", i);
            fs::create_symlink(work_ / "frame.ppm", work_ / "camera" / file);
        }
        // Eyes open; the mouth closed for a second, then open for good: a click, then a held press.
        std::ofstream script(work_ / "script.txt");
        for (int i = 0; i < 30; ++i) script << "0 0 0.3\n";
        for (int i = 0; i < 3000; ++i) script << "0 0 1.0\n";
    }
    void TearDown() override { fs::remove_all(work_); }

    quorvel::testing::PrivateXServer server_;
    fs::path work_;
};

} // namespace

TEST_P(ProgramSignals, QuitDuringAMouthHoldLeavesNoButtonHeld) {
    const int signal = GetParam();
    auto display = QProcessEnvironment::systemEnvironment();
    display.insert("DISPLAY", QString::fromStdString(server_.name()));
    display.remove("QT_QPA_PLATFORM");
    quorvel::testing::ChildProcess probe(PROBE_WINDOW, {"100", "80", "900", "600"}, display);
    ASSERT_GE(probe.waitFor("ready"), 0) << "the probe window did not come up";
    {
        XTestEventSystem pointer(server_.name().c_str());
        pointer.post(EventTapLocation::hid, *pointer.createMouseEvent(EventType::mouseMoved, {400, 300}, MouseButton::left));
        pointer.flush();
    }
    const int spare = server_.spareKeycodes();

    auto environment = display;
    environment.insert("LD_LIBRARY_PATH", SCRIPTED_LANDMARKER_DIR);
    environment.insert("QUORVEL_SCRIPTED_LANDMARKER", QString::fromStdString((work_ / "script.txt").string()));
    environment.insert("QUORVEL_CAMERA", QString::fromStdString((work_ / "camera").string()));
    environment.insert("QUORVEL_MICROPHONE", "none");
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(PROGRAM, {});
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
