// The Qt Multimedia microphone against a real, private PulseAudio server whose only source is a pipe the test
// feeds with a tone at real-time pace.
#include "QuorvelApp/platform/audio/QtAudioEngine.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int toneRate = 48000;
constexpr double toneHz = 440.0;
constexpr double toneAmplitude = 0.5;

// A PulseAudio daemon of the test's own, with module-pipe-source on a FIFO as the default source.
class PrivatePulseAudio {
public:
    PrivatePulseAudio() {
        dir_ = fs::temp_directory_path() / ("quorvel-pulse-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fifo_ = dir_ / "microphone";
        std::ofstream(dir_ / "default.pa")
            << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string()
            << " auth-anonymous=1\n"
            << "load-module module-pipe-source source_name=test_microphone file=" << fifo_.string()
            << " format=s16le rate=" << toneRate << " channels=1\n"
            << "set-default-source test_microphone\n";
        const fs::path script = dir_ / "default.pa";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
            ::setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
            ::setenv("HOME", dir_.c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("pulseaudio", "pulseaudio", "-n", "-F", script.c_str(), "--daemonize=no",
                     "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !fs::exists(dir_ / "native"); ++i) std::this_thread::sleep_for(25ms);
        ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
    }
    ~PrivatePulseAudio() {
        stopFeeding();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    bool running() const { return pid_ > 0 && fs::exists(dir_ / "native"); }

    // Writes a sine tone into the pipe at real-time pace, 10 ms at a time.
    void feedTone() {
        feeder_ = std::thread([this] {
            const int fd = ::open(fifo_.c_str(), O_WRONLY);
            if (fd < 0) return;
            const int frames = toneRate / 100;
            std::vector<std::int16_t> block(static_cast<std::size_t>(frames));
            std::uint64_t written = 0;
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                for (int i = 0; i < frames; ++i, ++written)
                    block[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
                        32767 * toneAmplitude * std::sin(2 * std::numbers::pi * toneHz * static_cast<double>(written) / toneRate));
                if (::write(fd, block.data(), block.size() * sizeof(std::int16_t)) < 0) break;
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
            ::close(fd);
        });
    }
    void stopFeeding() {
        stop_ = true;
        if (feeder_.joinable()) feeder_.join();
    }

private:
    fs::path dir_, fifo_;
    pid_t pid_ = -1;
    std::thread feeder_;
    std::atomic<bool> stop_{false};
};

struct Capture {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<AudioPCMBuffer> buffers;
};

TEST(PulseAudioMicrophone, CapturesAToneAtTheDevicesRateInBuffersOfTheTapSize) {
    if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "pulseaudio is not installed";
    PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.running()) << "the private PulseAudio server did not start";
    pulse.feedTone();

    int argc = 1;
    char name[] = "audio_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    QtAudioEngine engine;
    const AudioFormat format = engine.inputFormat();
    EXPECT_EQ(format.sampleRate, toneRate);  // the device's own rate, not a resampled one
    EXPECT_EQ(format.channelCount, 1u);
    Capture capture;
    std::thread::id tapThread;
    engine.installTap(4096, format, [&](const AudioPCMBuffer& buffer, const AudioTime&) {
        std::lock_guard lock(capture.mutex);
        tapThread = std::this_thread::get_id();
        capture.buffers.push_back(buffer);
        capture.arrived.notify_all();
    });
    auto error = engine.start();
    ASSERT_FALSE(error) << error->description;
    {
        std::unique_lock lock(capture.mutex);
        ASSERT_TRUE(capture.arrived.wait_for(lock, 20s, [&] { return capture.buffers.size() >= 12; }));
    }
    engine.removeTap();
    engine.stop();
    pulse.stopFeeding();

    std::lock_guard lock(capture.mutex);
    EXPECT_NE(tapThread, std::this_thread::get_id());
    // The last buffers are well into the tone: check level and pitch there.
    std::vector<float> tone;
    for (std::size_t b = capture.buffers.size() - 4; b < capture.buffers.size(); ++b) {
        const auto& buffer = capture.buffers[b];
        ASSERT_EQ(buffer.frameLength(), 4096u);
        ASSERT_NE(buffer.floatChannelData(), nullptr);
        tone.insert(tone.end(), buffer.floatChannelData()[0], buffer.floatChannelData()[0] + 4096);
    }
    double energy = 0;
    int crossings = 0;
    for (std::size_t i = 0; i < tone.size(); ++i) {
        energy += tone[i] * tone[i];
        if (i > 0 && (tone[i - 1] < 0) != (tone[i] < 0)) ++crossings;
    }
    const double rms = std::sqrt(energy / static_cast<double>(tone.size()));
    const double hz = crossings / 2.0 / (static_cast<double>(tone.size()) / toneRate);
    EXPECT_NEAR(rms, toneAmplitude / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(hz, toneHz, 10.0);
}

TEST(PulseAudioMicrophone, WithoutAServerStartingFailsWithAnError) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    int argc = 1;
    char name[] = "audio_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QtAudioEngine engine;
    EXPECT_EQ(engine.inputFormat().sampleRate, 0);
    engine.installTap(4096, engine.inputFormat(), [](const AudioPCMBuffer&, const AudioTime&) {});
    auto error = engine.start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "No audio input device");
    engine.stop();
}

} // namespace
} // namespace quorvel
