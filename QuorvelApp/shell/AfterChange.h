#pragma once
// Redraws a view after each change of an observable object. The object's notice comes before the new
// value is stored, so the redraw runs on the main queue's next turn, when the value is there. The
// redraw stops when this is destroyed, even if a notice is still queued.
#include "QuorvelApp/platform/MainQueue.h"
#include "QuorvelApp/platform/Observable.h"

#include <functional>
#include <memory>

namespace quorvel {

class AfterChange {
public:
    AfterChange(ObjectWillChange& source, std::function<void()> redraw) : source_(source) {
        std::weak_ptr<bool> alive = alive_;
        token_ = source_.subscribe([alive, redraw = std::move(redraw)] {
            mainQueue::async([alive, redraw] {
                if (alive.lock()) redraw();
            });
        });
    }
    ~AfterChange() { source_.unsubscribe(token_); }
    AfterChange(const AfterChange&) = delete;
    AfterChange& operator=(const AfterChange&) = delete;

private:
    ObjectWillChange& source_;
    ObjectWillChange::Token token_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quorvel
