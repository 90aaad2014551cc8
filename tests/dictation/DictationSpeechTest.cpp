// Real speech through the whole road with the real tiny Whisper model: a WAV file as the microphone, the
// manager's voice activity and whisper.cpp, and the typed key events arriving at the recording backend.
#include "QuorvelApp/dictation/DictationManager.h"

#include "QuorvelApp/input/InputStats.h"
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "QuorvelApp/platform/RecordingEventSystem.h"
#include "QuorvelApp/platform/audio/FileAudioEngine.h"

#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace quorvel {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';  // transcripts here are ASCII
    return out;
}

struct Recording {
    std::string file;
    std::vector<std::string> keywords;  // words the tiny model reliably gets
};

void PrintTo(const Recording& recording, std::ostream* out) { *out << recording.file; }

class RealSpeech : public ::testing::TestWithParam<Recording> {
protected:
    void SetUp() override {
        const char* media = std::getenv("QUORVEL_MEDIA");
        path = std::filesystem::path(media ? media : ".media") / GetParam().file;
        if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is missing: run scripts/setup";
        setMainQueueBackend(main);
        setEventSystem(events);
        setenv("QUORVEL_MICROPHONE", path.c_str(), 1);
    }
    void TearDown() override { setEventSystem(nullptr); }

    std::filesystem::path path;
    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    std::shared_ptr<RecordingEventSystem> events = std::make_shared<RecordingEventSystem>();
};

TEST_P(RealSpeech, IsTypedWithOneSpaceAfterEachTranscript) {
    WavAudio audio;
    ASSERT_FALSE(readWavFile(path.string(), audio));
    const double seconds = static_cast<double>(audio.channels.front().size()) / audio.format.sampleRate;

    const auto before = InputStats::shared().keystrokeCount.get();
    auto manager = DictationManager::create();
    manager->startListening();
    // Play the file out, with a second of the silence that follows it, then stop and let every queue finish.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 1.0));
    manager->stopListening();
    manager->vadQueue().sync([] {});
    manager->inferenceQueue().sync([] {});
    main->drain();

    std::u16string typed;
    int keyDowns = 0, keyUps = 0;
    for (const auto& event : events->events()) {
        ASSERT_EQ(event.keyCode, 0);
        if (event.keyDown) {
            typed += event.unicode;
            ++keyDowns;
        } else {
            EXPECT_TRUE(event.unicode.empty());
            ++keyUps;
        }
    }
    const std::string text = utf8(typed);
    std::cout << "typed: '" << text << "'\n";
    EXPECT_EQ(keyDowns, keyUps);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), ' ');
    EXPECT_NE(text.front(), ' ');
    EXPECT_EQ(text.find("  "), std::string::npos) << "one space after each transcript";
    for (const auto& word : GetParam().keywords) EXPECT_NE(lower(text).find(word), std::string::npos) << word;
    // Plain ASCII here, so each character is one grapheme.
    EXPECT_EQ(InputStats::shared().keystrokeCount.get() - before, static_cast<std::int64_t>(typed.size()));
}

INSTANTIATE_TEST_SUITE_P(Recordings, RealSpeech,
                         ::testing::Values(Recording{"jfk.wav", {"fellow americans", "ask", "country"}},
                                           Recording{"dictation-48k.wav", {"hello", "world", "test"}}),
                         [](const ::testing::TestParamInfo<Recording>& recording) {
                             return recording.index == 0 ? std::string("Jfk16kHzMono") : std::string("Espeak48kHzStereo");
                         });

} // namespace
} // namespace quorvel
