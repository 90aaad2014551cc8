#pragma once
// A PulseAudio daemon of the test's own whose sources are pipes (module-pipe-source, 16-bit mono) that the
// test feeds at real-time pace. It can be started late, killed and started again, and its default source
// switched; the feeders keep their pace across restarts, dropping what no server reads.
//
// The native-protocol socket is loaded last, so a client that finds it finds every source and the default
// already there; and each pipe is removed before a start, so a feeder never writes into a dead server's pipe.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::testing {

class PrivatePulseAudio {
public:
    struct Source {
        std::string name;
        int rate = 48000;
    };

    // Sets PULSE_SERVER (and clears other server hints) for this process; the daemon is not started yet.
    explicit PrivatePulseAudio(std::vector<Source> sources, std::string defaultSource = {})
        : sources_(std::move(sources)), defaultSource_(defaultSource.empty() ? sources_.front().name : defaultSource) {
        std::signal(SIGPIPE, SIG_IGN);  // a feeder writing into the pipe of a killed server gets EPIPE
        dir_ = std::filesystem::temp_directory_path() /
               ("quorvel-pulse-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("PULSE_SERVER", ("unix:" + socket().string()).c_str(), 1);
        ::unsetenv("PULSE_COOKIE");
        for (const auto& source : sources_) feeders_[source.name] = std::make_unique<Feeder>(fifo(source.name), source.rate);
    }
    ~PrivatePulseAudio() {
        for (auto& [name, feeder] : feeders_) feeder->stop();
        kill();
        std::filesystem::remove_all(dir_);
    }
    PrivatePulseAudio(const PrivatePulseAudio&) = delete;
    PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

    static bool installed() { return std::system("command -v pulseaudio >/dev/null 2>&1") == 0; }

    // Starts the daemon and waits (up to a minute) until its socket is there; false when it did not come.
    bool start() {
        if (pid_ > 0) return true;
        std::error_code ignored;
        std::filesystem::remove(socket(), ignored);
        std::ofstream script(dir_ / "default.pa");
        for (const auto& source : sources_) {
            std::filesystem::remove(fifo(source.name), ignored);
            script << "load-module module-pipe-source source_name=" << source.name << " file=" << fifo(source.name).string()
                   << " format=s16le rate=" << source.rate << " channels=1\n";
        }
        script << "set-default-source " << defaultSource_ << "\n"
               << "load-module module-native-protocol-unix socket=" << socket().string() << " auth-anonymous=1\n";
        script.close();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
            ::setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
            ::setenv("HOME", dir_.c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string file = (dir_ / "default.pa").string();
            ::execlp("pulseaudio", "pulseaudio", "-n", "-F", file.c_str(), "--daemonize=no", "--exit-idle-time=-1",
                     "--disable-shm=yes", "--use-pid-file=no", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(socket())) {
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Ends the daemon at once, as a crash would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Makes another source the default (pactl against this server); true when it worked.
    bool setDefaultSource(const std::string& name) {
        defaultSource_ = name;
        return std::system(("pactl set-default-source " + name + " >/dev/null 2>&1").c_str()) == 0;
    }

    // What a source's feeder writes after what it was given: silence (the default) or a steady tone.
    void setTone(const std::string& source, double hz, double amplitude) { feeders_.at(source)->setTone(hz, amplitude); }
    // Queues samples (at the source's rate) to be written before the tone or silence resumes.
    void play(const std::string& source, const std::vector<float>& samples) { feeders_.at(source)->play(samples); }
    // Drops what is queued for a source: the rest of a sentence the speaker broke off.
    void silence(const std::string& source) { feeders_.at(source)->clear(); }
    // True once a source's feeder has written everything queued.
    bool played(const std::string& source) { return feeders_.at(source)->idle(); }
    // Starts writing into every source's pipe, whether or not the server is up.
    void feed() {
        for (auto& [name, feeder] : feeders_) feeder->start();
    }

    pid_t pid() const { return pid_; }

private:
    // Writes 10 ms blocks at real-time pace; a block that no server takes is dropped.
    class Feeder {
    public:
        Feeder(std::filesystem::path fifo, int rate) : fifo_(std::move(fifo)), rate_(rate) {}
        ~Feeder() { stop(); }
        void setTone(double hz, double amplitude) {
            std::lock_guard lock(mutex_);
            hz_ = hz;
            amplitude_ = amplitude;
        }
        void play(const std::vector<float>& samples) {
            std::lock_guard lock(mutex_);
            queued_.insert(queued_.end(), samples.begin(), samples.end());
        }
        void clear() {
            std::lock_guard lock(mutex_);
            queued_.clear();
        }
        bool idle() {
            std::lock_guard lock(mutex_);
            return queued_.empty();
        }
        void start() {
            if (thread_.joinable()) return;
            thread_ = std::thread([this] { run(); });
        }
        void stop() {
            stop_ = true;
            if (thread_.joinable()) thread_.join();
        }

    private:
        void run() {
            const int frames = rate_ / 100;
            std::vector<std::int16_t> block(static_cast<std::size_t>(frames));
            int fd = -1;
            std::uint64_t written = 0;
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                {
                    std::lock_guard lock(mutex_);
                    for (int i = 0; i < frames; ++i, ++written) {
                        double value = 0;
                        if (!queued_.empty()) {
                            value = queued_.front();
                            queued_.pop_front();
                        } else {
                            value = amplitude_ * std::sin(2 * std::numbers::pi * hz_ * static_cast<double>(written) / rate_);
                        }
                        block[static_cast<std::size_t>(i)] =
                            static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0, 1.0) * 32767));
                    }
                }
                if (fd < 0) fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0 && ::write(fd, block.data(), block.size() * sizeof(std::int16_t)) < 0 && errno != EAGAIN) {
                    ::close(fd);  // the server went away: reopen the pipe of the next one
                    fd = -1;
                }
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
            if (fd >= 0) ::close(fd);
        }

        std::filesystem::path fifo_;
        int rate_;
        std::mutex mutex_;
        std::deque<float> queued_;
        double hz_ = 0, amplitude_ = 0;
        std::thread thread_;
        std::atomic<bool> stop_{false};
    };

    static int& counter() {
        static int count = 0;
        return count;
    }
    std::filesystem::path socket() const { return dir_ / "native"; }
    std::filesystem::path fifo(const std::string& name) const { return dir_ / (name + ".fifo"); }

    std::vector<Source> sources_;
    std::string defaultSource_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::map<std::string, std::unique_ptr<Feeder>> feeders_;
};

} // namespace quorvel::testing
