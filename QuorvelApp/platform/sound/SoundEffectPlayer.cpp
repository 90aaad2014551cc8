#include "QuorvelApp/platform/sound/AudioPlayer.h"
#include "QuorvelApp/platform/sound/SoundOutput.h"
#include "QuorvelApp/platform/sound/Wav.h"

#include <QCoreApplication>
#include <QSoundEffect>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

namespace quorvel {
namespace {

// Qt's sample cache decodes a source on a thread of its own and crashes or deadlocks when the application
// object goes while a sample is still loading. So every effect counts as loading from its setSource until
// its status settles, a loading effect is only deleted once it has settled, and the application object's
// destruction (whatever quit path led there) first waits for the count to reach zero.
class SampleLoads {
public:
    // On the effect's thread, after setSource.
    static void track(QSoundEffect* effect) {
        if (effect->status() != QSoundEffect::Loading) return;
        loading_.fetch_add(1);
        ensureDrainAtExit();
        auto* connection = new QMetaObject::Connection;
        *connection = QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect, connection] {
            if (effect->status() == QSoundEffect::Loading) return;
            QObject::disconnect(*connection);
            delete connection;
            loading_.fetch_sub(1);
        });
    }

    // On the effect's thread: deletes it now, or once its sample has settled.
    static void retire(QSoundEffect* effect) {
        if (effect->status() != QSoundEffect::Loading) {
            effect->deleteLater();
            return;
        }
        QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect] {
            if (effect->status() != QSoundEffect::Loading) effect->deleteLater();
        });
    }

private:
    static void ensureDrainAtExit() {
        if (drainRegistered_.exchange(true)) return;
        qAddPostRoutine(&drain);
    }

    // Runs in the application object's destructor, on its thread. The sample cache reports a finished load
    // with a queued call; delivering those needs no event loop.
    static void drain() {
        drainRegistered_ = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (loading_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
            if (loading_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static inline std::atomic<int> loading_{0};
    static inline std::atomic<bool> drainRegistered_{false};
};

class SoundEffectPlayer : public AudioPlayer {
public:
    explicit SoundEffectPlayer(const std::string& path) : effect_(new QSoundEffect) {
        source_ = QUrl::fromLocalFile(QString::fromStdString(path));
    }
    ~SoundEffectPlayer() override {
        // The effect belongs to the Qt thread; let that thread delete it.
        QMetaObject::invokeMethod(effect_, [effect = effect_] { SampleLoads::retire(effect); }, Qt::QueuedConnection);
    }

    void setVolume(float volume) override {
        volume_ = volume;
        onEffectThread([effect = effect_, volume] { effect->setVolume(volume); });
    }
    float volume() const override { return volume_; }

    bool prepareToPlay() override {
        // QSoundEffect decodes the whole file when given its source.
        onEffectThread([effect = effect_, source = source_] {
            effect->setSource(source);
            SampleLoads::track(effect);
        });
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

// A cue with no output to play on: it accepts every call and makes no sound.
class SilentPlayer : public AudioPlayer {
public:
    void setVolume(float volume) override { volume_ = volume; }
    float volume() const override { return volume_; }
    bool prepareToPlay() override { return true; }
    void setCurrentTime(double) override {}
    bool play() override { return true; }

private:
    float volume_ = 1.0f;
};

// Asked once per process: without an output, Qt's sound effects log a line for every sound they are given.
bool playersCanSound() {
    static const bool available = [] {
        const bool output = soundOutputAvailable();
        if (!output) std::fputs("QuorvelApp: no sound output; the sound cues are silent\n", stderr);
        return output;
    }();
    return available;
}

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
        if (!playersCanSound()) return std::make_unique<SilentPlayer>();
        return std::make_unique<SoundEffectPlayer>(path);
    }
};

} // namespace

std::shared_ptr<AudioPlayerFactory> makeSoundEffectPlayerFactory() {
    return std::make_shared<SoundEffectPlayerFactory>();
}

} // namespace quorvel
