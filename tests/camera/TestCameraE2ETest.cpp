// The whole program on the test camera (a GStreamer device provider of the tests' own, opened by the real
// capture code as the default camera), with the scripted face-landmarker stand-in reporting every analysed
// frame: many starts each keep delivering, an unplugged camera comes back, a held press does not outlive
// the camera, a camera plugged in after the start is used, and bad cameras get one line and no crash.
// Each test runs the program on an X server of its own.
#include "camera/ProgramLines.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

// Xlib last: its macros (Status, Bool) clash with Qt's headers.
#include "camera/ManyStarts.h"
#include "x11/PrivateXServer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quorvel::testing::ChildProcess;
using quorvel::testing::analysedTimes;
using quorvel::testing::countStarting;
using quorvel::testing::join;
using quorvel::testing::waitUntil;

class TestCamera : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_camera_e2e_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        shared() = fs::temp_directory_path() / ("quorvel-test-camera-" + std::to_string(::getpid()));
        framesMade() = quorvel::testing::makeCameraProgramFiles(shared(), MAKE_CAMERA_FRAMES);
    }
    static void TearDownTestSuite() { fs::remove_all(shared()); }
    static fs::path& shared() {
        static fs::path path;
        return path;
    }
    static bool& framesMade() {
        static bool made = false;
        return made;
    }

    void SetUp() override {
        ASSERT_TRUE(server_.running()) << "Xvfb did not start";
        ASSERT_TRUE(framesMade()) << "the test camera's frames could not be made from Megamind.avi";
        work_ = shared() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
        writeScript({});
        plugIn();
    }
    void TearDown() override { fs::remove_all(work_); }

    // Eyes open, mouth closed: nothing happens but analysis. A test may add lines after a second of that.
    void writeScript(const std::vector<std::string>& after) {
        std::ofstream script(work_ / "script.txt");
        for (int i = 0; i < 30; ++i) script << "0 0 0.3\n";
        for (const auto& line : after) script << line << "\n";
    }
    fs::path control() const { return work_ / "camera-plugged-in"; }
    void plugIn() const { std::ofstream(control()) << ""; }
    void unplug() const { fs::remove(control()); }

    // On the test's X server, or on `display`.
    QProcessEnvironment environment(const std::string& display = {}) const {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromStdString(display.empty() ? server_.name() : display));
        environment.remove("QT_QPA_PLATFORM");
        environment.remove("QUORVEL_CAMERA");  // the default camera: the test camera
        environment.insert("QUORVEL_MICROPHONE", "none");
        environment.insert("QUORVEL_RESOURCES", QString::fromStdString((shared() / "resources").string()));
        environment.insert("LD_LIBRARY_PATH", SCRIPTED_LANDMARKER_DIR);
        environment.insert("QUORVEL_SCRIPTED_LANDMARKER", QString::fromStdString((work_ / "script.txt").string()));
        environment.insert("QUORVEL_SCRIPTED_LANDMARKER_REPORT", "1");
        environment.insert("GST_PLUGIN_PATH", TEST_CAMERA_DIR);
        environment.insert("GST_REGISTRY", QString::fromStdString((shared() / "registry.bin").string()));
        environment.insert("QUORVEL_TEST_CAMERA_CONTROL", QString::fromStdString(control().string()));
        environment.insert("QUORVEL_TEST_CAMERA_FRAMES", QString::fromStdString((shared() / "frames").string()));
        return environment;
    }
    // The program with its standard error among its output lines.
    std::unique_ptr<ChildProcess> start(const QProcessEnvironment& environment) const {
        return std::make_unique<ChildProcess>("/bin/sh", QStringList{"-c", "exec \"$0\" 2>&1", PROGRAM}, environment);
    }
    std::unique_ptr<ChildProcess> start(const std::string& display = {}) const { return start(environment(display)); }

    quorvel::testing::PrivateXServer server_;
    fs::path work_;
};

// Ten at a time on the one camera (five under a sanitizer, where an instrumented program analyses a few
// frames a second when ten run at once). The limit is the program's own: after 2 s without a frame it calls
// the camera lost. Alone on an idle machine no gap comes near half a second (132 ms); with the machine's other
// work, single gaps of 0.57-0.95 s came up in about one run of three (one gap in 500 s of frames), from the
// processor, not the camera.
TEST_F(TestCamera, EveryOfFiftyStartsKeepsDelivering) {
#ifdef QUORVEL_SANITIZED
    const quorvel::testing::ManyStarts plan{50, 5, 2000, "test camera"};
#else
    const quorvel::testing::ManyStarts plan{50, 10, 2000, "test camera"};
#endif
    quorvel::testing::expectEveryStartKeepsDelivering(plan, [&](const std::string& display) { return start(display); });
}

TEST_F(TestCamera, AnUnpluggedCameraIsUsedAgainWhenPluggedBack) {
    auto run = start();
    ASSERT_TRUE(waitUntil(*run, [&] { return analysedTimes(run->lines()).size() >= 30; }, 60000)) << join(run->lines());
    unplug();
    const int lost = run->waitFor("QuorvelApp: camera lost (Quorvel test camera", 0, 10000);
    ASSERT_GE(lost, 0) << join(run->lines());
    QElapsedTimer clock;
    clock.start();
    plugIn();
    const int back = run->waitForLine("QuorvelApp: camera back (Quorvel test camera)", std::size_t(lost), 10000);
    ASSERT_GE(back, 0) << join(run->lines());
    ASSERT_TRUE(waitUntil(*run, [&] { return analysedTimes(run->lines(), std::size_t(back)).size() >= 30; }, 10000))
        << join(run->lines());
    std::printf("frames analysed again %lld ms after the camera was plugged back\n",
                analysedTimes(run->lines(), std::size_t(back)).front() > 0 ? (long long)clock.elapsed() : -1LL);
    EXPECT_EQ(countStarting(run->lines(), "QuorvelApp: camera lost"), 1);
    EXPECT_EQ(countStarting(run->lines(), "QuorvelApp: camera back"), 1);
}

TEST_F(TestCamera, AHeldPressIsReleasedWhenTheCameraIsUnplugged) {
    // After a second, the mouth opens for good: a click, then the press held half a second later.
    writeScript(std::vector<std::string>(3000, "0 0 1.0"));
    auto run = start();
    ASSERT_TRUE(waitUntil(*run, [&] { return server_.pointerButtons() == unsigned(Button1Mask); }, 60000))
        << join(run->lines());
    unplug();
    ASSERT_GE(run->waitFor("QuorvelApp: camera lost (Quorvel test camera", 0, 10000), 0) << join(run->lines());
    EXPECT_TRUE(waitUntil(*run, [&] { return server_.pointerButtons() == 0; }, 10000)) << join(run->lines());
    plugIn();
    ASSERT_GE(run->waitForLine("QuorvelApp: camera back (Quorvel test camera)", 0, 10000), 0) << join(run->lines());
    // The mouth that stayed open while the camera was gone does not press again.
    const std::size_t seen = run->lines().size();
    ASSERT_TRUE(waitUntil(*run, [&] { return analysedTimes(run->lines(), seen).size() >= 30; }, 10000));
    EXPECT_EQ(server_.pointerButtons(), 0u);
}

TEST_F(TestCamera, ACameraPluggedInAfterTheStartIsUsed) {
    unplug();
    auto run = start();
    ASSERT_GE(run->waitForLine("QuorvelApp: no camera found; the first camera plugged in will be used", 0, 60000), 0)
        << join(run->lines());
    EXPECT_TRUE(analysedTimes(run->lines()).empty());
    plugIn();
    ASSERT_GE(run->waitForLine("QuorvelApp: camera found (Quorvel test camera)", 0, 10000), 0) << join(run->lines());
    EXPECT_TRUE(waitUntil(*run, [&] { return analysedTimes(run->lines()).size() >= 30; }, 10000)) << join(run->lines());
}

struct BadCamera {
    const char* name;
    const char* variable;  // set on the test camera
    const char* value;
    const char* line;      // the one line expected
    bool analyses;         // frames are analysed all the same
};

class BadCameras : public TestCamera, public ::testing::WithParamInterface<BadCamera> {};

TEST_P(BadCameras, GetOneLineAndNoCrash) {
    const BadCamera& c = GetParam();
    auto environment = this->environment();
    environment.insert(c.variable, c.value);
    auto run = start(environment);
    ASSERT_GE(run->waitForLine(c.line, 0, 60000), 0) << join(run->lines());
    if (c.analyses) {
        EXPECT_TRUE(waitUntil(*run, [&] { return analysedTimes(run->lines()).size() >= 60; }, 30000)) << join(run->lines());
    } else {
        // Tried again every second, quietly.
        run->waitFor("\x01", 0, 4000);
        EXPECT_TRUE(analysedTimes(run->lines()).empty());
    }
    EXPECT_EQ(run->state(), QProcess::Running) << join(run->lines());
    EXPECT_EQ(countStarting(run->lines(), "QuorvelApp: camera"), 1) << join(run->lines());
    const double peak = quorvel::testing::memoryMegabytes(run->processId(), "VmHWM");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 300) << "peak memory in MB";
}

const BadCamera kBadCameras[] = {
    {"OddFormatsOnly", "QUORVEL_TEST_CAMERA_CAPS",
     "video/x-raw,format=GRAY8,width=10000,height=10000,framerate=30/1; "
     "video/x-raw,format=GRAY8,width=1,height=1,framerate=30/1",
     "QuorvelApp: camera Quorvel test camera: it offers no format of at least 640x480 at 30 frames/s; using GRAY8 1x1 "
     "at 30/1",
     true},
    {"OnlyHugeFrames", "QUORVEL_TEST_CAMERA_CAPS", "video/x-raw,format=GRAY8,width=10000,height=10000,framerate=30/1",
     "QuorvelApp: camera Quorvel test camera cannot be used: it offers no raw or MJPEG format up to 1920x1080 "
     "(video/x-raw, format=(string)GRAY8, width=(int)10000, height=(int)10000, framerate=(fraction)30/1)",
     false},
    {"DiesAtOnce", "QUORVEL_TEST_CAMERA_DIES", "1",
     "QuorvelApp: camera Quorvel test camera cannot be used: it does not start: Resource not found.", false},
};

INSTANTIATE_TEST_SUITE_P(Cameras, BadCameras, ::testing::ValuesIn(kBadCameras),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
