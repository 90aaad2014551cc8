// The whole program on a camera served by PipeWire, as on a desktop that runs it: a session bus, pipewire
// and wireplumber of the test's own (a private runtime folder), and pipewire_camera publishing a
// Video/Source node of Megamind.avi's frames. The real capture code opens it through pipewiresrc. Many
// starts each keep delivering with no crash and no stall; the camera unplugged (its stream gone) and
// plugged back is used again. Each test runs the program on an X server of its own.
#include "camera/ProgramLines.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

// Xlib last: its macros (Status, Bool) clash with Qt's headers.
#include "camera/ManyStarts.h"
#include "x11/PrivateXServer.h"

#include <signal.h>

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

const std::string kCamera = "Quorvel PipeWire camera";

bool waitForFile(const fs::path& path, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!fs::exists(path)) {
        if (clock.elapsed() > timeoutMs) return false;
        QThread::msleep(20);
    }
    return true;
}

// A session bus, pipewire and wireplumber in a runtime folder of their own; they die with the test.
class PrivatePipeWire {
public:
    explicit PrivatePipeWire(const fs::path& runtime) : runtime_(runtime) {
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        auto environment = this->environment(QProcessEnvironment::systemEnvironment());
        bus_ = std::make_unique<ChildProcess>(
            "dbus-daemon", QStringList{"--session", "--nofork", "--nopidfile", "--address=" + busAddress()}, environment);
        if (!waitForFile(runtime_ / "bus", 10000)) { fail("the session bus did not start"); return; }
        pipewire_ = std::make_unique<ChildProcess>("pipewire", QStringList{}, environment);
        if (!waitForFile(runtime_ / "pipewire-0", 10000)) { fail("pipewire did not start"); return; }
        wireplumber_ = std::make_unique<ChildProcess>("wireplumber", QStringList{}, environment);
        ready_ = wireplumber_->started();
        if (!ready_) fail("wireplumber did not start");
    }
    bool ready() const { return ready_; }
    QProcessEnvironment environment(QProcessEnvironment environment) const {
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_.string()));
        environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress());
        environment.remove("PIPEWIRE_REMOTE");
        return environment;
    }
    std::string logs() {
        std::string out = failure_;
        for (auto* daemon : {pipewire_.get(), wireplumber_.get()})
            if (daemon) out += daemon->errors();
        return out;
    }

private:
    void fail(const std::string& why) { failure_ = why + "\n"; }
    QString busAddress() const { return QString::fromStdString("unix:path=" + (runtime_ / "bus").string()); }

    fs::path runtime_;
    std::unique_ptr<ChildProcess> bus_, pipewire_, wireplumber_;
    bool ready_ = false;
    std::string failure_;
};

class PipeWireCamera : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "pipewire_camera_e2e_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        shared() = fs::temp_directory_path() / ("quorvel-pipewire-camera-" + std::to_string(::getpid()));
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
        ASSERT_TRUE(framesMade()) << "the camera's frames could not be made from Megamind.avi";
        work_ = shared() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
        std::ofstream script(work_ / "script.txt");
        for (int i = 0; i < 30; ++i) script << "0 0 0.3\n";  // eyes open, mouth closed: only analysis
        script.close();
        pipeWire_ = std::make_unique<PrivatePipeWire>(work_ / "runtime");
        ASSERT_TRUE(pipeWire_->ready()) << "PipeWire did not start\n" << pipeWire_->logs();
        plugIn();
    }
    void TearDown() override {
        camera_.reset();
        pipeWire_.reset();
        fs::remove_all(work_);
    }

    // The camera's node exists once the publisher says "ready".
    void plugIn() {
        camera_ = std::make_unique<ChildProcess>(PIPEWIRE_CAMERA, QStringList{QString::fromStdString((shared() / "frames").string())},
                                                 pipeWire_->environment(QProcessEnvironment::systemEnvironment()));
        ASSERT_GE(camera_->waitFor("ready ", 0, 20000), 0) << camera_->errors() << pipeWire_->logs();
    }
    // The stream is destroyed and the publisher ends, as a webcam pulled out.
    void unplug() {
        ::kill(pid_t(camera_->processId()), SIGTERM);
        ASSERT_TRUE(camera_->exitsCleanlyWithin(10000)) << camera_->errors();
        camera_.reset();
    }

    // On the test's X server, or on `display`.
    std::unique_ptr<ChildProcess> start(const std::string& display = {}) const {
        auto environment = pipeWire_->environment(QProcessEnvironment::systemEnvironment());
        environment.insert("DISPLAY", QString::fromStdString(display.empty() ? server_.name() : display));
        environment.remove("QT_QPA_PLATFORM");
        environment.remove("QUORVEL_CAMERA");  // the default camera: PipeWire's
        environment.insert("QUORVEL_MICROPHONE", "none");
        environment.insert("QUORVEL_RESOURCES", QString::fromStdString((shared() / "resources").string()));
        environment.insert("LD_LIBRARY_PATH", SCRIPTED_LANDMARKER_DIR);
        environment.insert("QUORVEL_SCRIPTED_LANDMARKER", QString::fromStdString((work_ / "script.txt").string()));
        environment.insert("QUORVEL_SCRIPTED_LANDMARKER_REPORT", "1");
        environment.insert("GST_REGISTRY", QString::fromStdString((shared() / "registry.bin").string()));
        return std::make_unique<ChildProcess>("/bin/sh", QStringList{"-c", "exec \"$0\" 2>&1", PROGRAM}, environment);
    }

    quorvel::testing::PrivateXServer server_;
    fs::path work_;
    std::unique_ptr<PrivatePipeWire> pipeWire_;
    std::unique_ptr<ChildProcess> camera_;
};

// Ten at a time on the one camera (five under a sanitizer, as on the test camera), with the test camera's
// limit: the program's own 2 s after which it calls the camera lost. This camera is three more processes
// (publisher, pipewire, wireplumber) scheduled like any other: with 8 busy workers beside the machine's own
// load, all ten programs of a batch had the same longest gap, 567 ms, a pause of the camera they share.
TEST_F(PipeWireCamera, EveryOfFortyStartsKeepsDelivering) {
#ifdef QUORVEL_SANITIZED
    const quorvel::testing::ManyStarts plan{40, 5, 2000, "PipeWire camera"};
#else
    const quorvel::testing::ManyStarts plan{40, 10, 2000, "PipeWire camera"};
#endif
    quorvel::testing::expectEveryStartKeepsDelivering(plan, [&](const std::string& display) { return start(display); });
}

// Three times: the stream goes, the program says the camera is lost; it comes back, frames resume.
TEST_F(PipeWireCamera, AnUnpluggedCameraIsUsedAgainWhenPluggedBack) {
    auto run = start();
    ASSERT_TRUE(waitUntil(*run, [&] { return analysedTimes(run->lines()).size() >= 30; }, 60000)) << join(run->lines());
    std::printf("resident memory before the first unplug %.1f MB\n",
                quorvel::testing::memoryMegabytes(run->processId(), "VmRSS"));
    constexpr int replugs = 3;
    for (int i = 1; i <= replugs; ++i) {
        SCOPED_TRACE("replug " + std::to_string(i));
        const std::size_t before = run->lines().size();
        unplug();
        const int lost = run->waitFor("QuorvelApp: camera lost (" + kCamera, before, 10000);
        ASSERT_GE(lost, 0) << join(run->lines());
        QElapsedTimer clock;
        clock.start();
        plugIn();
        const int back = run->waitForLine("QuorvelApp: camera back (" + kCamera + ")", std::size_t(lost), 15000);
        ASSERT_GE(back, 0) << join(run->lines()) << pipeWire_->logs();
        ASSERT_TRUE(waitUntil(*run, [&] { return !analysedTimes(run->lines(), std::size_t(back)).empty(); }, 10000));
        const long long resumedMs = clock.elapsed();
        ASSERT_TRUE(waitUntil(*run, [&] { return analysedTimes(run->lines(), std::size_t(back)).size() >= 30; }, 10000))
            << join(run->lines());
        std::printf("replug %d: \"%s\"; frames analysed again %lld ms after the camera was published again; "
                    "resident memory %.1f MB\n",
                    i, run->lines()[std::size_t(lost)].c_str(), resumedMs,
                    quorvel::testing::memoryMegabytes(run->processId(), "VmRSS"));
    }
    EXPECT_EQ(countStarting(run->lines(), "QuorvelApp: camera lost"), replugs) << join(run->lines());
    EXPECT_EQ(countStarting(run->lines(), "QuorvelApp: camera back"), replugs) << join(run->lines());
    EXPECT_EQ(run->state(), QProcess::Running);
}

} // namespace
