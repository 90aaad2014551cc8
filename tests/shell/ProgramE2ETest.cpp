// The whole program on a real X server with a tray host, a headless PulseAudio, the file camera and the
// file microphone, the real Whisper model and a scripted stand-in of the FaceLandmarker library (no
// recording of a wink exists): a left wink switches to dictate mode, the sample speech is typed into a
// focused X client, the menu window counts the keystrokes, long winks pause and resume, and Ctrl+Q stops
// the camera and ends the loop.
#include "QuorvelApp/input/InputStats.h"
#include "QuorvelApp/input/Text.h"
#include "QuorvelApp/platform/QtMainQueue.h"
#include "QuorvelApp/platform/x11/XTestEventSystem.h"
#include "QuorvelApp/shell/NimbrelApp.h"
#include "support/ChildProcess.h"
#include "support/QtTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// Standard output of this process, captured through a pipe while the program runs in it.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int fds[2];
        if (::pipe(fds) != 0) return;
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(mutex_);
                text_.append(buffer, std::size_t(n));
                if (saved_ >= 0) (void)!::write(saved_, buffer, std::size_t(n));  // still shown in the test log
            }
            ::close(fd);
        });
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end: the reader ends
        reader_.join();
        ::close(saved_);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text_.substr(start, end - start));
        return out;
    }

private:
    int saved_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string text_;
};

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string typedText(const std::vector<std::string>& probeLines) {
    std::string text;
    for (const auto& line : probeLines)
        if (line.rfind("text ", 0) == 0) text += unescape(line.substr(5));
    return text;
}

std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

int indexOf(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : int(it - lines.begin());
}

} // namespace

TEST(WholeProgram, WinkIntoDictateTypesTheSpeechAndQuitStopsTheCamera) {
    const char* media = std::getenv("QUORVEL_MEDIA");
    ASSERT_TRUE(media && fs::exists(fs::path(media) / "jfk.wav")) << "run scripts/setup for the sample speech";
    const fs::path work = fs::temp_directory_path() / ("quorvel-program-e2e-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "camera");

    // Camera: grey frames at 30 per second (the scripted landmarker does not look at them).
    {
        std::ofstream(work / "frame.ppm", std::ios::binary) << "P6\n320 240\n255\n" << std::string(320 * 240 * 3, char(128));
        for (int i = 0; i < 3600; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%05d.ppm", i);
            fs::create_symlink(work / "frame.ppm", work / "camera" / name);
        }
    }
    // Microphone: 3 s of silence (the wink comes first), the sample speech, then the file microphone's silence.
    const std::string microphone = (work / "microphone.wav").string();
    ASSERT_EQ(std::system(("sox -q -n -r 16000 -c 1 -b 16 " + (work / "silence.wav").string() + " trim 0 3 && sox -q " +
                           (work / "silence.wav").string() + " " + (fs::path(media) / "jfk.wav").string() + " " +
                           microphone).c_str()),
              0);
    // Gestures, one line per analysed frame (at most 30 a second): settle, a short left wink into dictate,
    // some 20 s of open eyes for the speech, a long left wink into the pause and another one out of it.
    {
        std::ofstream script(work / "script.txt");
        auto frames = [&](int count, const char* line) {
            for (int i = 0; i < count; ++i) script << line << '\n';
        };
        const char* open = "0 0 0.3";
        const char* leftShut = "0.6 0 0.3";  // a shut left eye, as the landmarker scores it
        frames(20, open);
        frames(15, leftShut);
        frames(600, open);
        frames(90, leftShut);  // 3 s at 30 frames a second: past the 1.5 s of a long wink
        frames(30, open);
        frames(90, leftShut);
        frames(1, open);
    }

    // A headless PulseAudio with a null sink for the cues.
    std::ofstream(work / "pulse.pa") << "load-module module-null-sink sink_name=cues\n"
                                     << "load-module module-native-protocol-unix socket=" << (work / "native").string()
                                     << "\nset-default-sink cues\n";
    ::setenv("PULSE_RUNTIME_PATH", work.c_str(), 1);
    ::setenv("PULSE_STATE_PATH", work.c_str(), 1);
    auto pulse = std::make_unique<quorvel::testing::ChildProcess>("pulseaudio", QStringList{"-n", "-F", QString::fromStdString((work / "pulse.pa").string()),
                                           "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes"});
    ::setenv("PULSE_SERVER", ("unix:" + (work / "native").string()).c_str(), 1);

    ::setenv("QUORVEL_CAMERA", (work / "camera").c_str(), 1);
    ::setenv("QUORVEL_MICROPHONE", microphone.c_str(), 1);
    ::setenv("QUORVEL_SCRIPTED_LANDMARKER", (work / "script.txt").c_str(), 1);

    static int argc = 1;
    static char name[] = "QuorvelApp";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);

    auto trayer = std::make_unique<quorvel::testing::ChildProcess>("trayer", QStringList{"--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                        "32", "--SetDockType", "false", "--transparent", "false"});
    ASSERT_TRUE(quorvel::testing::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return fs::exists(work / "native"); }, 10000)) << "PulseAudio did not start";

    auto probe = std::make_unique<quorvel::testing::ChildProcess>(PROBE_WINDOW, QStringList{"100", "120", "900", "560"});
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return indexOf(probe->lines(), "ready") >= 0; }, 15000));

    setMainQueueBackend(std::make_shared<QtMainQueue>());
    auto events = std::make_shared<XTestEventSystem>();
    ASSERT_TRUE(events->available());
    setEventSystem(events);
    events->post(EventTapLocation::hid, *events->createMouseEvent(EventType::mouseMoved, {300, 400}, MouseButton::left));
    events->flush();

    StdoutCapture output;
    const auto keysBefore = InputStats::shared().keystrokeCount.get();
    auto* app = new NimbrelApp();  // lives until the process ends, as in the program
    EXPECT_EQ(app->tray().letter(), "C");
    // Every letter the tray shows, in order. The gestures play on at the camera's pace whatever the test
    // waits for meanwhile (a slow transcription on a loaded machine), so a mode may come and go before
    // the test looks; modes change on this thread, between the sampler's runs.
    std::vector<std::string> letters{app->tray().letter()};
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (app->tray().letter() != letters.back()) letters.push_back(app->tray().letter());
    });
    sampler.start(5);
    auto shown = [&](std::vector<std::string> wanted) {  // in this order, other letters between allowed
        auto at = letters.begin();
        for (const auto& letter : wanted) {
            at = std::find(at, letters.end(), letter);
            if (at == letters.end()) return false;
            ++at;
        }
        return true;
    };

    // The wink switches to dictate; the speech is transcribed and typed into the probe.
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return app->tray().letter() == "D"; }, 30000)) << "no switch to dictate mode";
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return lowercase(typedText(probe->lines())).find("country") != std::string::npos; },
                        120000))
        << "typed: " << typedText(probe->lines());
    // Let the last characters arrive, then compare what the client got with what the counters say.
    std::string typed;
    quorvel::testing::waitUntil([&] {
        const std::string now = typedText(probe->lines());
        const bool settled = now == typed && !now.empty() && now.back() == ' ';
        typed = now;
        return settled;
    }, 20000);
    QTest::qWait(1500);
    typed = typedText(probe->lines());
    const std::string lower = lowercase(typed);
    for (const char* word : {"fellow americans", "your country", "can do for"})  // the tiny model varies elsewhere
        EXPECT_NE(lower.find(word), std::string::npos) << word << " missing from: " << typed;
    const auto typedCharacters = graphemeCount(toUtf16(typed));
    EXPECT_EQ(InputStats::shared().keystrokeCount - keysBefore, typedCharacters) << typed;
    EXPECT_EQ(app->tray().window().keystrokesLabel()->text().toStdString(),
              MenuWindow::keystrokesText(InputStats::shared().keystrokeCount));

    // The long winks: into the pause, then back to the mode before it. The script moves one line per analysed
    // frame, so on a slow or loaded machine its 600 open-eye lines alone can take minutes; on a fast one the
    // pause may come and go while the typing above is awaited, which the recorded letters still show.
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return shown({"C", "D", "P"}); }, 600000)) << "no pause";
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return shown({"C", "D", "P", "D"}); }, 300000)) << "no resume";
    sampler.stop();

    // The dictation lines, in order (the next analysed frame restarts dictation after the resume).
    auto startedCount = [&] {
        auto all = output.lines();
        return std::count(all.begin(), all.end(), std::string("[Dictation] Started"));
    };
    EXPECT_TRUE(quorvel::testing::waitUntil([&] { return startedCount() == 2; }, 120000));
    const auto lines = output.lines();
    const int engine = indexOf(lines, "[Dictation] Audio engine running (noise floor tracking)");
    const int warmed = indexOf(lines, "[Dictation] Whisper warmed up");
    const int started = indexOf(lines, "[Dictation] Started");
    EXPECT_GE(engine, 0);
    EXPECT_GT(warmed, engine);
    EXPECT_GT(started, engine);
    const int stopped = indexOf(lines, "[Dictation] Stopped");  // the pause stops dictation
    EXPECT_GT(stopped, started);
    EXPECT_GE(indexOf(std::vector<std::string>(lines.begin() + stopped + 1, lines.end()), "[Dictation] Started"), 0);

    // Open the menu window from the tray, keep a picture of it, then quit with Ctrl+Q.
    const QRect icon = app->tray().iconGeometry();
    ASSERT_TRUE(icon.isValid());
    QProcess::execute("xdotool", {"mousemove", QString::number(icon.center().x()), QString::number(icon.center().y()),
                                  "click", "1"});
    ASSERT_TRUE(quorvel::testing::waitUntil([&] { return app->tray().window().isVisible(); }, 30000));
    QTest::qWait(300);
    if (const char* artifacts = std::getenv("QUORVEL_ARTIFACTS")) {
        QDir().mkpath(artifacts);
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString(artifacts) + "/program-menu-window.png");
    }
    ASSERT_TRUE(app->detector().captureSession->isRunning());
    QTimer::singleShot(0, [] { QProcess::execute("xdotool", {"key", "ctrl+q"}); });
    QTimer::singleShot(20000, [&] { application.exit(1); });
    EXPECT_EQ(application.exec(), 0) << "Ctrl+Q did not end the application";
    EXPECT_FALSE(app->detector().captureSession->isRunning());

    // The program's objects stay, as in the program; only the helpers end here.
    probe.reset();
    trayer.reset();
    pulse.reset();
    fs::remove_all(work);
    std::fflush(stdout);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);  // the program's threads are never torn down
}
