#pragma once
// Stand-ins for the manager's surroundings: a scripted whisper.cpp, a line log, and waiting helpers.
#include "QuorvelApp/dictation/DictationManager.h"
#include "QuorvelApp/platform/ManualMainQueue.h"
#include "support/Journal.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

// A whisper.cpp whose model and results the test scripts. Each full() call takes the next scripted result
// (default: 0 with no segments) and can be held at a gate.
class FakeWhisper : public WhisperApi {
public:
    struct Result {
        int status = 0;
        std::vector<const char*> segments;
    };
    struct Call {
        whisper_context* context;
        whisper_full_params params;
        std::vector<float> samples;
        int count;
    };

    explicit FakeWhisper(Journal& journal, bool loads = true) : journal_(journal), loads_(loads) {}

    whisper_context* initFromFile(const char* path) override {
        journal_.add(std::string("whisper init ") + path);
        return loads_ ? context() : nullptr;
    }
    whisper_full_params fullDefaultParams(whisper_sampling_strategy strategy) override {
        return whisper_full_default_params(strategy);
    }
    int full(whisper_context* ctx, whisper_full_params params, const float* samples, int count) override {
        std::shared_future<void> gate;
        Result result;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({ctx, params, std::vector<float>(samples, samples + count), count});
            if (!results_.empty()) {
                result = results_.front();
                results_.pop_front();
            }
            if (!gates_.empty()) {
                gate = gates_.front();
                gates_.pop_front();
            }
            current_ = result;
        }
        journal_.add("whisper full " + std::to_string(count));
        called_.notify_all();
        if (gate.valid()) gate.wait();
        return result.status;
    }
    int fullNSegments(whisper_context*) override {
        std::lock_guard lock(mutex_);
        journal_.add("whisper segments");
        return static_cast<int>(current_.segments.size());
    }
    const char* fullGetSegmentText(whisper_context*, int segment) override {
        std::lock_guard lock(mutex_);
        return current_.segments.at(static_cast<std::size_t>(segment));
    }
    void free(whisper_context* ctx) override { journal_.add(ctx == context() ? "whisper free" : "whisper free ?"); }

    void script(Result result) {
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(result));
    }
    // The next full() call without a gate so far waits until the returned promise is set.
    std::promise<void> holdNextCall() {
        std::promise<void> open;
        std::lock_guard lock(mutex_);
        gates_.push_back(open.get_future().share());
        return open;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool waitForCalls(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return called_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
    }
    whisper_context* context() { return reinterpret_cast<whisper_context*>(&token_); }

private:
    Journal& journal_;
    bool loads_;
    int token_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable called_;
    std::deque<Result> results_;
    std::deque<std::shared_future<void>> gates_;
    std::vector<Call> calls_;
    Result current_;
};

// Runs the manual main queue until `done` holds; false after `limit` (a guard against hangs, not a timing).
template <typename Predicate>
bool runMainQueueUntil(ManualMainQueue& main, Predicate done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        main.drain();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Blocks a serial queue until the returned promise is set.
inline std::promise<void> blockQueue(SerialQueue& queue) {
    std::promise<void> open;
    queue.async([gate = open.get_future().share()] { gate.wait(); });
    return open;
}

} // namespace quorvel::testing
