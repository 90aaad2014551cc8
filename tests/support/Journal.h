#pragma once
// What a test's stand-ins saw, one entry a line, in the order it happened, from any thread.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(entries_, {});
    }
    void clear() { take(); }
    // The entries that start with `prefix`, without it.
    std::vector<std::string> startingWith(const std::string& prefix) const {
        std::vector<std::string> matching;
        for (auto& entry : entries())
            if (entry.rfind(prefix, 0) == 0) matching.push_back(entry.substr(prefix.size()));
        return matching;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

} // namespace quorvel::testing
