#include "QuorvelApp/platform/sound/AudioPlayer.h"
#include "QuorvelApp/platform/sound/Wav.h"

#include <QCoreApplication>
#include <QSoundEffect>
#include <QThread>
#include <QUrl>

#include <atomic>

namespace quorvel {
namespace {

class SoundEffectPlayer : public AudioPlayer {
public:
    explicit SoundEffectPlayer(const std::string& path) : effect_(new QSoundEffect) {
        source_ = QUrl::fromLocalFile(QString::fromStdString(path));
    }
    ~SoundEffectPlayer() override {
        // The effect belongs to the Qt thread; let that thread delete it.
        effect_->deleteLater();
    }

    void setVolume(float volume) override {
        volume_ = volume;
        onEffectThread([effect = effect_, volume] { effect->setVolume(volume); });
    }
    float volume() const override { return volume_; }

    bool prepareToPlay() override {
        // QSoundEffect decodes the whole file when given its source.
        onEffectThread([effect = effect_, source = source_] { effect->setSource(source); });
        return true;
    }

    void setCurrentTime(double seconds) override {
        if (seconds == 0) rewind_ = true;
    }

    bool play() override {
        const bool rewind = rewind_.exchange(false);
        onEffectThread([effect = effect_, rewind] {
            // QSoundEffect has no seek: stopping first makes play() start again from the beginning.
            if (rewind) effect->stop();
            effect->play();
        });
        return true;
    }

private:
    template <class F>
    void onEffectThread(F work) {
        if (QThread::currentThread() == effect_->thread())
            work();
        else
            QMetaObject::invokeMethod(effect_, std::move(work), Qt::QueuedConnection);
    }

    QSoundEffect* effect_;
    QUrl source_;
    float volume_ = 1.0f;
    std::atomic<bool> rewind_{false};
};

class SoundEffectPlayerFactory : public AudioPlayerFactory {
public:
    std::unique_ptr<AudioPlayer> playerWithContentsOfFile(const std::string& path, std::string* error) override {
        // QSoundEffect reports a bad file only later and asynchronously; check it here so that a bad cue
        // is refused at once, as a player made from a file would be.
        if (!readWavInfo(path, error)) return nullptr;
        if (!QCoreApplication::instance()) {
            if (error) *error = "no application object for sound";
            return nullptr;
        }
        return std::make_unique<SoundEffectPlayer>(path);
    }
};

} // namespace

std::shared_ptr<AudioPlayerFactory> makeSoundEffectPlayerFactory() {
    return std::make_shared<SoundEffectPlayerFactory>();
}

} // namespace quorvel
