#pragma once
// Runs a program to its end and reports how it ended and its peak resident memory, for tests that feed
// damaged files to the real loaders: a crash, an abort or a runaway allocation must show as a figure.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVEL_SANITIZED 1
#endif
#endif

// The peak memory a process may reach on a damaged file: the program's own needs (the tiny model loaded
// and warmed up takes about 130 MB), not what a damaged size would make it allocate. Sanitizers keep
// shadow memory and freed blocks on top.
#ifdef QUORVEL_SANITIZED
constexpr long kModestPeakKilobytes = 3 * 300 * 1024;
#else
constexpr long kModestPeakKilobytes = 300 * 1024;
#endif

struct MeasuredRun {
    bool finished = false;  // false: still running at the deadline, then killed
    int exitCode = -1;      // when it exited
    int signal = 0;         // when a signal ended it
    long peakKilobytes = 0;
    std::string output, errors;

    bool exitedCleanly() const { return finished && signal == 0 && exitCode == 0; }
    std::string describe() const {
        std::ostringstream text;
        text << (finished ? "" : "killed at the deadline; ") << "exit " << exitCode << ", signal " << signal
             << ", peak " << peakKilobytes / 1024 << " MB\n--- stdout\n" << output << "--- stderr\n" << errors;
        return text.str();
    }
};

// `environment` entries ("NAME=value") are added to the test's own environment.
inline MeasuredRun runMeasured(const std::string& program, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment, const std::string& scratchPrefix,
                               std::chrono::seconds deadline = std::chrono::seconds(180)) {
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env(environment);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string outPath = scratchPrefix + ".out", errPath = scratchPrefix + ".err";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    MeasuredRun run;
    const int spawned = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        run.errors = "cannot start " + program;
        return run;
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    rusage usage{};
    run.finished = true;
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > end) {
            run.finished = false;
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.peakKilobytes = usage.ru_maxrss;
    auto slurp = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    run.output = slurp(outPath);
    run.errors = slurp(errPath);
    ::unlink(outPath.c_str());
    ::unlink(errPath.c_str());
    return run;
}

} // namespace quorvel::testing
