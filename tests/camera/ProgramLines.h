#pragma once
// Reading a whole-program run on a camera: its lines, its analysed frames (the scripted face-landmarker
// stand-in prints one "analysed TIME" line per frame), waiting for a condition on them, its memory.
#include "support/ChildProcess.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::testing {

// What a suite of camera-program tests shares, made afresh under `folder`: the program's resources without
// the Whisper model (no dictation warm-up competing for the cores) in resources/, and three seconds of
// Megamind.avi as a webcam would send them in frames/ (the face stand-in does not look at them), made by
// `makeFrames`. False when the frames cannot be made.
inline bool makeCameraProgramFiles(const std::filesystem::path& folder, const std::string& makeFrames) {
    namespace fs = std::filesystem;
    fs::remove_all(folder);
    fs::create_directories(folder / "resources");
    if (const char* resources = std::getenv("QUORVEL_RESOURCES"))
        for (const auto& entry : fs::directory_iterator(resources))
            if (entry.path().filename().string().rfind("ggml-", 0) != 0)
                fs::create_symlink(fs::absolute(entry.path()), folder / "resources" / entry.path().filename());
    const char* media = std::getenv("QUORVEL_MEDIA");
    const std::string command = makeFrames + " '" + (media ? media : ".") + "/Megamind.avi' '" +
                                (folder / "frames").string() + "' 90 >/dev/null";
    fs::create_directories(folder / "frames");
    return std::system(command.c_str()) == 0;
}

inline std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// Waits for a condition while reading what the run prints (QProcess reads its pipe only when asked).
template <class Condition>
bool waitUntil(ChildProcess& run, Condition condition, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    do {
        if (condition()) return true;
        run.waitFor("\x01", 0, 20);
    } while (clock.elapsed() < timeoutMs);
    return condition();
}

// The times (monotonic milliseconds) of the analysed frames among a run's lines, from line `from` on.
inline std::vector<long long> analysedTimes(const std::vector<std::string>& lines, std::size_t from = 0) {
    std::vector<long long> times;
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind("analysed ", 0) == 0) times.push_back(std::stoll(lines[i].substr(9)));
    return times;
}

inline int countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    return int(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

// A running process's memory in MB: `field` "VmHWM" (peak resident) or "VmRSS" (resident now); -1 if gone.
inline double memoryMegabytes(qint64 pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return -1;
}

} // namespace quorvel::testing
