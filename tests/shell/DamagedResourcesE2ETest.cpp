// The real program started as a user would after dropping damaged files into Resources/ and pointing the
// microphone setting at a folder: it says what cannot be used, keeps running with the rest, and stays small.
#include "support/ChildProcess.h"
#include "support/MeasuredRun.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string with32(std::string bytes, std::size_t offset, std::uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
}

// Kilobytes, from the kernel's high-water mark of the running process.
long peakKilobytes(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(DamagedResources, TheProgramSaysWhatItCannotUseAndRunsOnWithTheRest) {
    static int argc = 1;
    static char name[] = "damaged_resources_e2e";
    static char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);

    const fs::path resources = std::getenv("QUORVEL_RESOURCES") ? std::getenv("QUORVEL_RESOURCES") : "build/Resources";
    const std::string model = readAll(resources / "ggml-tiny-q8_0.bin");
    if (model.empty()) GTEST_SKIP() << "the tiny Whisper model is not among the resources: run scripts/setup";
    const fs::path work = fs::temp_directory_path() / ("quorvel-damaged-resources-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "microphone");
    for (const char* file : {"face_landmarker.task", "beep_down.wav", "pingbing.wav", "softbuzz.wav"})
        fs::copy_file(resources / file, work / file);
    // A few flipped bits in the model's header (text context, decoder layers); cues whose headers claim a
    // 4 GB format chunk and 65535 channels.
    std::string damaged = model;
    damaged[24] = char(damaged[24] ^ 0x80);
    damaged[37] = char(damaged[37] ^ 0x01);
    const fs::path modelPath = work / "ggml-large-v3-turbo.bin";
    writeAll(modelPath, damaged);
    const std::string click = readAll(resources / "click.wav");
    writeAll(work / "click.wav", with32(click, 16, 0xFFFFFFF0));
    writeAll(work / "beep_up.wav", with32(with32(click, 22, 0xFFFF), 32, 0x0008FFFF));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVEL_RESOURCES", QString::fromStdString(work.string()));
    environment.insert("QUORVEL_MICROPHONE", QString::fromStdString((work / "microphone").string()));
    environment.insert("QUORVEL_CAMERA", "none");
    quorvel::testing::ChildProcess program(QUORVEL_PROGRAM, {}, environment);
    ASSERT_TRUE(program.started());

    EXPECT_GE(program.waitForLine("[Dictation] Failed to initialize whisper model at: " + modelPath.string(), 0, 120000),
              0)
        << program.errors();
    EXPECT_GE(program.waitForLine("[Dictation] Failed to start audio engine: " + (work / "microphone").string() +
                                      " is not a regular file",
                                  0, 120000),
              0)
        << program.errors();
    ASSERT_EQ(program.state(), QProcess::Running) << program.errors();
    const long peak = peakKilobytes(program.processId());
    std::printf("[ figures  ] program peak memory with damaged resources: %ld MB\n", peak / 1024);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, quorvel::testing::kModestPeakKilobytes);
    // And it still answers a quit.
    ::kill(pid_t(program.processId()), SIGTERM);
    EXPECT_TRUE(program.exitsCleanlyWithin(60000)) << program.errors();
    fs::remove_all(work);
}

} // namespace
