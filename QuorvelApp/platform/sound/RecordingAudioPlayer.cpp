/*
 * Test double for sound players. The factory names each player after its file's stem and refuses
 * any stem listed in unreadable. Otherwise it returns a player that holds a reference to the
 * factory. Each player call appends a Call to the factory's mutex-guarded log, so the factory must
 * outlive its players. plays() filters a copy of that log for plays.
 */
#include "QuorvelApp/platform/sound/RecordingAudioPlayer.h"

#include <filesystem>

namespace quorvel {
namespace {

class RecordingAudioPlayer : public AudioPlayer {
public:
    // log_ is a reference, so this player must not outlive the factory that made it.
    RecordingAudioPlayer(RecordingAudioPlayerFactory& log, std::string cue) : log_(log), cue_(std::move(cue)) {}
    void setVolume(float volume) override {
        volume_ = volume;
        // The volume is logged as the call's double value.
        log_.record({cue_, "volume", volume});
    }
    float volume() const override { return volume_; }
    bool prepareToPlay() override {
        log_.record({cue_, "prepare"});
        return true;
    }
    // Every time is logged, including ones other than 0.
    void setCurrentTime(double seconds) override { log_.record({cue_, "rewind", seconds}); }
    bool play() override {
        log_.record({cue_, "play"});
        // onPlay runs after the play is logged, outside the log's mutex, on the caller's thread.
        if (log_.onPlay) log_.onPlay(cue_);
        return true;
    }

private:
    RecordingAudioPlayerFactory& log_;
    std::string cue_;
    float volume_ = 1.0f;
};

} // namespace

std::unique_ptr<AudioPlayer> RecordingAudioPlayerFactory::playerWithContentsOfFile(const std::string& path,
                                                                                   std::string* error) {
    // For example, "/cues/start.wav" gives the cue "start"; files in different folders with the
    // same stem share one cue name.
    const std::string cue = std::filesystem::path(path).stem().string();
    // A refused file leaves no "make" entry in the log.
    if (unreadable.count(cue)) {
        if (error) *error = path + " is not audio";
        return nullptr;
    }
    record({cue, "make"});
    return std::make_unique<RecordingAudioPlayer>(*this, cue);
}

void RecordingAudioPlayerFactory::record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<RecordingAudioPlayerFactory::Call> RecordingAudioPlayerFactory::calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers read it without holding the lock.
    return calls_;
}

std::vector<std::string> RecordingAudioPlayerFactory::plays() const {
    std::vector<std::string> names;
    for (const auto& call : calls())
        if (call.what == "play") names.push_back(call.cue);
    return names;
}

void RecordingAudioPlayerFactory::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

} // namespace quorvel
