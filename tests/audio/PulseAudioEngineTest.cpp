// The sound-server microphone against a real, private PulseAudio whose sources are pipes the test feeds at
// real-time pace: capture, a server that comes late, one that is killed and comes back, and a new default.
#include "QuorvelApp/platform/audio/PulseAudioEngine.h"

#include "support/PrivatePulseAudio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulseAudio;

// The RMS of a sine is its amplitude over √2, about 0.354 here, which is the level checked below.
constexpr double toneAmplitude = 0.5;

// Every tap call and interruption, in order.
struct Capture {
    // Guards every field below, including tapThread, the thread of the most recent tap call.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<AudioPCMBuffer> buffers;
    std::vector<std::size_t> interruptions;  // the buffer count when each came
    std::thread::id tapThread;

    void install(AudioEngine& engine, std::uint32_t frames = 4096) {
        engine.installTap(frames, engine.inputFormat(), [this](const AudioPCMBuffer& buffer, const AudioTime&) {
            std::lock_guard lock(mutex);
            tapThread = std::this_thread::get_id();
            buffers.push_back(buffer);
            arrived.notify_all();
        });
        // Each interruption records how many buffers had come by then, so a test can tell where in
        // the stream the loss fell.
        engine.setInterruptionHandler([this] {
            std::lock_guard lock(mutex);
            interruptions.push_back(buffers.size());
            arrived.notify_all();
        });
    }
    // Waits (generously) until `count` buffers have come in all.
    bool waitForBuffers(std::size_t count, std::chrono::seconds within = 60s) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, within, [&] { return buffers.size() >= count; });
    }
    bool waitForInterruptions(std::size_t count, std::chrono::seconds within = 60s) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, within, [&] { return interruptions.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return buffers.size();
    }
    // Level and pitch of the first channel of the last `n` buffers.
    std::pair<double, double> levelAndPitch(std::size_t n, double rate) {
        std::lock_guard lock(mutex);
        std::vector<float> samples;
        for (std::size_t b = buffers.size() - n; b < buffers.size(); ++b)
            samples.insert(samples.end(), buffers[b].floatChannelData()[0],
                           buffers[b].floatChannelData()[0] + buffers[b].frameLength());
        double energy = 0;
        int crossings = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            energy += samples[i] * samples[i];
            // A sign change between neighbours counts as a crossing; an exact zero counts as
            // non-negative.
            if (i > 0 && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
        }
        return {std::sqrt(energy / static_cast<double>(samples.size())),
                crossings / 2.0 / (static_cast<double>(samples.size()) / rate)};
    }
};

// Standard error's lines while it lives.
class StandardError {
public:
    StandardError() { ::testing::internal::CaptureStderr(); }
    // Ends a capture that lines() never took, so stderr is not left redirected after the object is
    // gone.
    ~StandardError() {
        if (!taken_) ::testing::internal::GetCapturedStderr();
    }
    // Ends the capture, so call it only once; text after the last newline is dropped.
    std::vector<std::string> lines() {
        taken_ = true;
        std::vector<std::string> lines;
        std::string text = ::testing::internal::GetCapturedStderr(), line;
        for (char c : text)
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        return lines;
    }

private:
    bool taken_ = false;
};

// GTEST_SKIP returns from the test body, so nothing after the macro runs without pulseaudio.
#define REQUIRE_PULSEAUDIO() \
    if (!PrivatePulseAudio::installed()) GTEST_SKIP() << "pulseaudio is not installed"

TEST(PulseAudioMicrophone, CapturesAToneAtTheDevicesRateInBuffersOfTheTapSize) {
    REQUIRE_PULSEAUDIO();
    PrivatePulseAudio pulse({{"microphone", 48000}});
    ASSERT_TRUE(pulse.start());
    pulse.setTone("microphone", 440, toneAmplitude);
    pulse.feed();

    PulseAudioEngine engine;
    const AudioFormat format = engine.inputFormat();
    EXPECT_EQ(format.sampleRate, 48000);  // the source's own rate, not a resampled one
    EXPECT_EQ(format.channelCount, 1u);
    Capture capture;
    capture.install(engine);
    auto error = engine.start();
    ASSERT_FALSE(error) << error->description;
    // Twelve 4096-frame buffers at 48 kHz is about one second of fed audio.
    ASSERT_TRUE(capture.waitForBuffers(12));
    // The tap is removed before stop(); the 200 ms pause that follows gives a late call time to
    // show up in the count.
    engine.removeTap();
    engine.stop();
    const std::size_t after = capture.count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(capture.count(), after) << "a tap call came after stop()";

    // Tap calls come from a thread other than the test's.
    EXPECT_NE(capture.tapThread, std::this_thread::get_id());
    for (const auto& buffer : capture.buffers) {
        ASSERT_EQ(buffer.frameLength(), 4096u);
        ASSERT_NE(buffer.floatChannelData(), nullptr);
    }
    const auto [rms, hz] = capture.levelAndPitch(4, 48000);
    EXPECT_NEAR(rms, toneAmplitude / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(hz, 440, 10.0);
    EXPECT_TRUE(capture.interruptions.empty());
}

// The server is configured but not started, so the engine starts with nothing to connect to.
TEST(PulseAudioMicrophone, WithoutAServerStartFailsThenCaptureBeginsOnceTheServerAppears) {
    REQUIRE_PULSEAUDIO();
    PrivatePulseAudio pulse({{"microphone", 44100}});
    pulse.setTone("microphone", 440, toneAmplitude);
    pulse.feed();
    StandardError standardError;

    PulseAudioEngine engine;
    const AudioFormat format = engine.inputFormat();  // what it will deliver once a source appears
    // Without a source the engine reports 16 kHz mono, and it keeps that rate once a source
    // appears.
    EXPECT_EQ(format.sampleRate, 16000);
    EXPECT_EQ(format.channelCount, 1u);
    Capture capture;
    capture.install(engine);
    auto error = engine.start();
    ASSERT_TRUE(error);
    // start() reports failure, yet capture begins later with no second start() call: the engine
    // keeps retrying.
    EXPECT_EQ(error->description, "No audio input device");

    std::this_thread::sleep_for(2s);  // a few reconnection attempts find nothing
    ASSERT_TRUE(pulse.start());
    ASSERT_TRUE(capture.waitForBuffers(8)) << "nothing was captured after the server came";
    engine.stop();

    // At the rate it reported, whatever the source's own: the server resamples 44.1 kHz to 16 kHz.
    const auto [rms, hz] = capture.levelAndPitch(3, 16000);
    EXPECT_NEAR(rms, toneAmplitude / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(hz, 440, 10.0);
    EXPECT_EQ(standardError.lines(),
              (std::vector<std::string>{"QuorvelApp: no sound server or microphone to record from; the microphone "
                                        "will be used once it appears",
                                        "QuorvelApp: the microphone is available (microphone)"}));
}

// After the kill, the tone moves to 880 Hz, so the final buffers must come from the restarted
// server.
TEST(PulseAudioMicrophone, AServerKilledAndStartedAgainIsReportedOnceAndCaptureGoesOn) {
    REQUIRE_PULSEAUDIO();
    PrivatePulseAudio pulse({{"microphone", 48000}});
    ASSERT_TRUE(pulse.start());
    pulse.setTone("microphone", 440, toneAmplitude);
    pulse.feed();
    StandardError standardError;

    PulseAudioEngine engine;
    Capture capture;
    capture.install(engine);
    ASSERT_FALSE(engine.start());
    ASSERT_TRUE(capture.waitForBuffers(4));

    pulse.kill();
    ASSERT_TRUE(capture.waitForInterruptions(1)) << "the loss did not reach the tap";
    std::this_thread::sleep_for(3s);  // several reconnection attempts against no server
    // Buffers counted before the restart; eight more must follow from the new server.
    const std::size_t beforeRestart = capture.count();
    pulse.setTone("microphone", 880, toneAmplitude);
    ASSERT_TRUE(pulse.start());
    ASSERT_TRUE(capture.waitForBuffers(beforeRestart + 8)) << "nothing was captured after the restart";
    engine.stop();

    // Only one interruption, despite the failed reconnection attempts during the 3 s without a
    // server.
    EXPECT_EQ(capture.interruptions.size(), 1u);
    const auto [rms, hz] = capture.levelAndPitch(3, 48000);
    EXPECT_NEAR(hz, 880, 10.0);
    EXPECT_EQ(standardError.lines(),
              (std::vector<std::string>{"QuorvelApp: the microphone was lost (Connection terminated); it will be "
                                        "used again once it is back",
                                        "QuorvelApp: the microphone is available (microphone)"}));
}

TEST(PulseAudioMicrophone, FollowsANewDefaultSource) {
    REQUIRE_PULSEAUDIO();
    // Two sources at different rates and pitches, so the pitch shows which one is captured.
    PrivatePulseAudio pulse({{"built_in", 48000}, {"headset", 16000}});
    ASSERT_TRUE(pulse.start());
    pulse.setTone("built_in", 440, toneAmplitude);
    pulse.setTone("headset", 880, toneAmplitude);
    pulse.feed();

    PulseAudioEngine engine;
    Capture capture;
    capture.install(engine);
    ASSERT_FALSE(engine.start());
    ASSERT_TRUE(capture.waitForBuffers(4));
    EXPECT_NEAR(capture.levelAndPitch(2, 48000).second, 440, 10.0);

    ASSERT_TRUE(pulse.setDefaultSource("headset"));
    // Moving to the new default is reported through the interruption handler.
    ASSERT_TRUE(capture.waitForInterruptions(1)) << "the engine did not move to the new default";
    const std::size_t moved = capture.count();
    ASSERT_TRUE(capture.waitForBuffers(moved + 6));
    engine.stop();
    // Still at the rate it reported: the 16 kHz headset is resampled to 48 kHz.
    const auto [rms, hz] = capture.levelAndPitch(3, 48000);
    EXPECT_NEAR(rms, toneAmplitude / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(hz, 880, 10.0);
}

} // namespace
} // namespace quorvel
