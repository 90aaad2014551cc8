// The whole running detector, in a process of its own, with the FaceLandmarker library replaced by a
// scripted stand-in (no recording of a real wink exists): a held right wink with the pointer moved up
// scrolls the probe window, an open mouth clicks it, and a left wink switches to dictate with the HUD and
// the cue. Frames come from the file camera; events go out through XTest.
#include "QuorvelApp/platform/QtMainQueue.h"
#include "QuorvelApp/platform/x11/XTestEventSystem.h"
#include "support/ChildProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

constexpr int probeX = 100, probeY = 80, probeWidth = 900, probeHeight = 600;

using Child = quorvel::testing::ChildProcess;

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

class ScriptedDetectorRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "detector_scripted_e2e_tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        work = fs::temp_directory_path() / ("quorvel-e2e-" + std::to_string(::getpid()));
        fs::remove_all(work);
        fs::create_directories(work / "camera");
        // The stand-in ignores what the frames show: a small grey picture, repeated for 100 s at 30 frames
        // per second. The test ends long before, once it has seen every gesture.
        const fs::path image = work / "frame.ppm";
        {
            std::ofstream out(image, std::ios::binary);
            out << "P6\n320 240\n255\n" << std::string(320 * 240 * 3, char(128));
        }
        for (int i = 0; i < 3000; ++i) {
            char file[32];
            std::snprintf(file, sizeof file, "%05d.ppm", i);
            fs::create_symlink(image, work / "camera" / file);
        }
    }
    void TearDown() override { fs::remove_all(work); }

    fs::path work;
};

// Blink scores our landmarker gives: 0 for an open eye and 0.6 for a shut one, which keeps a wink (one shut
// eye) below the both-eyes guard of the wink machine (a sum below 0.8).
constexpr float kOpenEye = 0.0f;
constexpr float kShutEye = 0.6f;

void writeScript(const fs::path& path) {
    std::ofstream out(path);
    auto frames = [&](int count, float left, float right, float mouth) {
        for (int i = 0; i < count; ++i) out << left << ' ' << right << ' ' << mouth << '\n';
    };
    out << "# eyeBlinkLeft eyeBlinkRight mouth, one line per analysed frame\n";
    frames(30, kOpenEye, kOpenEye, 0.3f);   // settle
    frames(150, kOpenEye, kShutEye, 0.3f);  // right wink, held some 5 s: the test moves the pointer up
    frames(30, kOpenEye, kOpenEye, 0.3f);
    // Mouth open for two frames: the smoothed ratio opens on the second and closes on the next, so the mouth
    // is open for one analysed frame and clicks, never holding however slowly frames are analysed (with six
    // frames, ThreadSanitizer on a loaded machine once took over the 0.5 s hold time and pressed as well).
    frames(2, kOpenEye, kOpenEye, 1.0f);
    frames(30, kOpenEye, kOpenEye, 0.3f);
    frames(12, kShutEye, kOpenEye, 0.3f);   // short left wink (well under 1.5 s even at 10 frames a second)
    frames(30, kOpenEye, kOpenEye, 0.3f);
}

TEST_F(ScriptedDetectorRun, WinksAndMouthDriveTheRunningDetector) {
    XTestEventSystem pointer;
    ASSERT_TRUE(pointer.available()) << "needs an X server with XTest (DISPLAY)";

    Child probe(QUORVEL_PROBE_WINDOW, {QString::number(probeX), QString::number(probeY), QString::number(probeWidth),
                                      QString::number(probeHeight)});
    ASSERT_GE(probe.waitFor("ready"), 0) << "the probe window did not come up";
    // Left of the screen's middle: the mode HUD (260 points square, centred) takes clicks while it shows.
    const int startX = probeX + 150, startY = probeY + probeHeight / 2 + 150;
    pointer.post(EventTapLocation::hid, *pointer.createMouseEvent(EventType::mouseMoved, {double(startX), double(startY)},
                                                                   MouseButton::left));
    pointer.flush();

    writeScript(work / "script.txt");
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_LIBRARY_PATH", QUORVEL_SCRIPTED_LANDMARKER_DIR);
    environment.insert("QUORVEL_SCRIPTED_LANDMARKER", QString::fromStdString((work / "script.txt").string()));
    environment.insert("QUORVEL_CAMERA", QString::fromStdString((work / "camera").string()));
    environment.insert("QUORVEL_MICROPHONE", "none");
    Child host(QUORVEL_DETECTOR_HOST, {}, environment);
    ASSERT_GE(host.waitFor("running"), 0) << host.errors();

    const int scrollOn = host.waitFor("HUD Scroll On");
    ASSERT_GE(scrollOn, 0) << join(host.lines()) << host.errors();
    // Up by 100 points: 90 beyond the dead zone, 18 pixels of scroll per analysed frame.
    pointer.post(EventTapLocation::hid, *pointer.createMouseEvent(EventType::mouseMoved,
                                                                   {double(startX), double(startY - 100)},
                                                                   MouseButton::left));
    pointer.flush();
    ASSERT_GE(probe.waitFor("wheel 120"), 0) << join(probe.lines());
    ASSERT_GE(host.waitFor("HUD Scroll Off", scrollOn), 0) << join(host.lines());

    const int press = probe.waitFor("press", 0, 60000);
    ASSERT_GE(press, 0) << join(probe.lines()) << join(host.lines());
    EXPECT_GE(probe.waitFor("release", press), 0);
    const int dictate = host.waitFor("mode Dictate Mode", scrollOn, 60000);
    ASSERT_GE(dictate, 0) << join(host.lines());

    const auto lines = host.lines();
    auto index = [&](const std::string& line) {
        return int(std::find(lines.begin(), lines.end(), line) - lines.begin());
    };
    EXPECT_LT(index("cue softbuzz"), int(lines.size()));
    EXPECT_LT(index("cue click"), int(lines.size()));
    EXPECT_LT(index("cue pingbing"), dictate);
    EXPECT_LT(index("HUD Dictate Mode"), int(lines.size()));
    // Scrolling went up only; no drag, since the mouth was open for a single analysed frame.
    for (const auto& line : probe.lines()) {
        if (line.rfind("wheel ", 0) == 0) {
            EXPECT_EQ(line, "wheel 120");
        }
    }
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l == "cue click"; }), 1);
}

} // namespace
