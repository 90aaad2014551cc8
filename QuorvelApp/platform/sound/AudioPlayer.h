#pragma once
// Short sound players in the shape of AVAudioPlayer: made from a file (or refused with a message), with a
// volume, a rewind to the start and play. A player may be made on one thread and then used on another.
#include <memory>
#include <string>

namespace quorvel {

class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    // 0 (silent) to 1 (full), linear.
    virtual void setVolume(float volume) = 0;
    virtual float volume() const = 0;
    // Loads what playing needs, so that play() loads nothing. False when that fails.
    virtual bool prepareToPlay() = 0;
    // Only 0 is meaningful for cues: the next play() starts from the beginning, cutting a sound in progress.
    virtual void setCurrentTime(double seconds) = 0;
    // Starts playing and returns at once.
    virtual bool play() = 0;
};

class AudioPlayerFactory {
public:
    virtual ~AudioPlayerFactory() = default;
    // A player for the sound in `path`, or none with a message in *error when the file is missing or is not
    // audio it can play.
    virtual std::unique_ptr<AudioPlayer> playerWithContentsOfFile(const std::string& path, std::string* error) = 0;
};

// Players on Qt's QSoundEffect: made on the Qt application's thread (the main thread), which also runs
// every play; play() from another thread is handed there and returns at once. When the sound server has no
// output (or is not there) the first player made says so once on standard error, and every player is silent.
std::shared_ptr<AudioPlayerFactory> makeSoundEffectPlayerFactory();

} // namespace quorvel
