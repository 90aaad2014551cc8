// Cue players on a machine whose sound server is not there: one line says so, and the cues are silent.
// Its own process: whether there is an output is asked once per process.
#include "QuorvelApp/platform/sound/AudioPlayer.h"
#include "QuorvelApp/platform/sound/Wav.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace quorvel {
namespace {

TEST(CuePlayersWithoutASoundServer, SayOnceThatThereIsNoOutputAndStaySilent) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    const auto file = std::filesystem::temp_directory_path() / ("quorvel-cue-" + std::to_string(::getpid()) + ".wav");
    ASSERT_TRUE(writeWav16(file.string(), 44100, std::vector<float>(4410, 0.25f)));
    int argc = 1;
    char name[] = "sound_output_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    ::testing::internal::CaptureStderr();
    {
        auto factory = makeSoundEffectPlayerFactory();
        std::vector<std::unique_ptr<AudioPlayer>> cues;
        for (int i = 0; i < 5; ++i) {
            std::string error;
            cues.push_back(factory->playerWithContentsOfFile(file.string(), &error));
            ASSERT_TRUE(cues.back()) << error;
            EXPECT_TRUE(cues.back()->prepareToPlay());
        }
        for (int round = 0; round < 3; ++round)
            for (auto& cue : cues) {
                cue->setCurrentTime(0);
                EXPECT_TRUE(cue->play());
            }
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    }
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "QuorvelApp: no sound output; the sound cues are silent\n");
    std::filesystem::remove(file);
}

} // namespace
} // namespace quorvel
