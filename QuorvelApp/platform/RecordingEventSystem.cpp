/*
 * Records each posted event with its tap under a mutex and returns copies of the record, so a test
 * can read it while other threads post; the scripted failure hooks are checked before the base
 * builders run.
 */
#include "QuorvelApp/platform/RecordingEventSystem.h"

namespace quorvel {

std::optional<Event> RecordingEventSystem::createEmptyEvent() {
    if (failEmptyEvent) return std::nullopt;
    Event event;
    {
        std::lock_guard lock(mutex_);
        event.location = pointer_;
    }
    // Runs after the lock is released, so the hook may call setPointer without deadlocking; the
    // event keeps the position read before it.
    if (afterPointerRead) afterPointerRead();
    return event;
}

std::optional<Event> RecordingEventSystem::createMouseEvent(EventType type, Point location, MouseButton button) {
    // An empty hook means creation never fails; otherwise it decides per event type, e.g. failing
    // only leftMouseUp.
    if (failMouseEvent && failMouseEvent(type)) return std::nullopt;
    return EventSystem::createMouseEvent(type, location, button);
}

std::optional<Event> RecordingEventSystem::createKeyboardEvent(int virtualKey, bool keyDown) {
    if (failKeyboardEvent && failKeyboardEvent(keyDown)) return std::nullopt;
    return EventSystem::createKeyboardEvent(virtualKey, keyDown);
}

void RecordingEventSystem::post(EventTapLocation tap, const Event& event) {
    std::lock_guard lock(mutex_);
    posted_.push_back({tap, event});
}

std::vector<RecordingEventSystem::Posted> RecordingEventSystem::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

std::vector<Event> RecordingEventSystem::events() const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (auto& p : posted_) out.push_back(p.event);
    return out;
}

void RecordingEventSystem::clear() {
    std::lock_guard lock(mutex_);
    posted_.clear();
}

void RecordingEventSystem::setPointer(Point topLeft) {
    std::lock_guard lock(mutex_);
    pointer_ = topLeft;
}

} // namespace quorvel
