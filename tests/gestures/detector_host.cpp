// Runs one FaceLandmarkDetector with the program's real collaborators (camera from $QUORVEL_CAMERA, XTest
// events, Qt overlays and sounds) and prints what it does, one line each, for end-to-end tests:
//   running            construction has returned
//   cue NAME           a cue started playing
//   HUD TEXT           the mode HUD was asked to show TEXT
//   mode NAME          the mode is now NAME
#include "QuorvelApp/gestures/FaceLandmarkDetector.h"
#include "QuorvelApp/platform/MainQueue.h"
#include "QuorvelApp/platform/QtMainQueue.h"
#include "QuorvelApp/platform/x11/XTestEventSystem.h"

#include <QApplication>

#include <cstdio>
#include <filesystem>
#include <mutex>

using namespace quorvel;

namespace {

void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class SayingPlayer : public AudioPlayer {
public:
    SayingPlayer(std::unique_ptr<AudioPlayer> inner, std::string cue) : inner_(std::move(inner)), cue_(std::move(cue)) {}
    void setVolume(float volume) override { inner_->setVolume(volume); }
    float volume() const override { return inner_->volume(); }
    bool prepareToPlay() override { return inner_->prepareToPlay(); }
    void setCurrentTime(double seconds) override { inner_->setCurrentTime(seconds); }
    bool play() override {
        say("cue " + cue_);
        return inner_->play();
    }

private:
    std::unique_ptr<AudioPlayer> inner_;
    std::string cue_;
};

class SayingPlayers : public AudioPlayerFactory {
public:
    explicit SayingPlayers(std::shared_ptr<AudioPlayerFactory> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<AudioPlayer> playerWithContentsOfFile(const std::string& path, std::string* error) override {
        auto player = inner_->playerWithContentsOfFile(path, error);
        if (!player) return nullptr;
        return std::make_unique<SayingPlayer>(std::move(player), std::filesystem::path(path).stem().string());
    }

private:
    std::shared_ptr<AudioPlayerFactory> inner_;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    setMainQueueBackend(std::make_shared<QtMainQueue>());
    setEventSystem(std::make_shared<XTestEventSystem>());

    auto environment = defaultDetectorEnvironment();
    environment.audioPlayers = std::make_shared<SayingPlayers>(environment.audioPlayers);
    auto showModeHUD = environment.showModeHUD;
    environment.showModeHUD = [showModeHUD](const std::string& text) {
        say("HUD " + text);
        showModeHUD(text);
    };
    auto detector = FaceLandmarkDetector::create(std::move(environment));
    FaceLandmarkDetector* observed = detector.get();
    // Observers hear before the change; report the new mode once it is stored.
    detector->objectWillChange.subscribe(
        [observed] { mainQueue::async([observed] { say("mode " + displayName(observed->mode())); }); });
    say("running");
    return app.exec();
}
