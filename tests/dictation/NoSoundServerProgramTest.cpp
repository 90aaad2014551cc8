// The real program on a machine where the sound server never comes: it runs, says once that the cues are
// silent and once that the microphone will be used once it appears, and Qt adds no audio lines of its own.
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

TEST(ProgramWithoutASoundServer, RunsAndSaysOnceThatThereIsNoSoundOutputAndNoMicrophoneYet) {
    static int argc = 1;
    static char name[] = "no_sound_server_program";
    static char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);

    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    environment.insert("QUORVEL_CAMERA", "none");
    environment.remove("QUORVEL_MICROPHONE");
    quorvel::testing::ChildProcess program(QUORVEL_PROGRAM, {}, environment);
    ASSERT_TRUE(program.started());
    // The warm-up is the last of the start-up lines: by then the microphone and the cues have been set up.
    ASSERT_GE(program.waitForLine("[Dictation] Whisper warmed up", 0, 120000), 0)
        << "the program did not come up; standard error:\n" << program.errors();
    const std::vector<std::string> output = program.lines();
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    EXPECT_TRUE(program.endsWithin(30000));

    EXPECT_NE(std::find(output.begin(), output.end(), "[Dictation] Failed to start audio engine: No audio input device"),
              output.end());
    std::vector<std::string> sound;
    for (const auto& line : lines(program.errors()))
        if (line.rfind("whisper_", 0) == 0 || line.rfind("ggml", 0) == 0) continue;  // the model's own account
        else if (line.find("sound") != std::string::npos || line.find("microphone") != std::string::npos ||
            line.find("audio") != std::string::npos || line.find("Audio") != std::string::npos ||
            line.find("Pulse") != std::string::npos)
            sound.push_back(line);
    EXPECT_EQ(sound, (std::vector<std::string>{
                         "QuorvelApp: no sound server or microphone to record from; the microphone will be used "
                         "once it appears",
                         "QuorvelApp: no sound output; the sound cues are silent"}));
}

} // namespace
