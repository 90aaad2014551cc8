#pragma once
// Test double of the sound players: every player made writes its calls to one shared log.
#include "QuorvelApp/platform/sound/AudioPlayer.h"

#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace quorvel {

class RecordingAudioPlayerFactory : public AudioPlayerFactory {
public:
    struct Call {
        std::string cue;  // the file's name without folder and extension
        std::string what; // "make", "volume", "prepare", "rewind", "play"
        double value = 0; // the volume, or the time given to setCurrentTime
    };

    // Files whose cue name is listed here are refused as unreadable.
    std::set<std::string> unreadable;
    // Called for each "play" with the cue name (a test may log it alongside other events).
    std::function<void(const std::string&)> onPlay;

    std::unique_ptr<AudioPlayer> playerWithContentsOfFile(const std::string& path, std::string* error) override;

    std::vector<Call> calls() const;
    // The cue names played, in order.
    std::vector<std::string> plays() const;
    void clear();

    void record(Call call);

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

} // namespace quorvel
