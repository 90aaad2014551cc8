#pragma once
// Test double of the events backend: keeps every posted event, and can be told to fail event creation.
#include "QuorvelApp/platform/Events.h"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel {

class RecordingEventSystem : public EventSystem {
public:
    struct Posted {
        EventTapLocation tap;
        Event event;
    };

    bool available() const override { return true; }
    std::optional<Event> createEmptyEvent() override;
    std::optional<Event> createMouseEvent(EventType type, Point location, MouseButton button) override;
    std::optional<Event> createKeyboardEvent(int virtualKey, bool keyDown) override;
    void post(EventTapLocation tap, const Event& event) override;

    std::vector<Posted> posted() const;
    std::vector<Event> events() const;
    void clear();

    // Where the pointer is; each createEmptyEvent() reads it (tests may move it in between).
    void setPointer(Point topLeft);
    // Creation failures to script.
    bool failEmptyEvent = false;
    std::function<bool(EventType)> failMouseEvent;
    std::function<bool(bool keyDown)> failKeyboardEvent;
    // Called after each creation of an empty event (lets a test move the pointer mid-operation).
    std::function<void()> afterPointerRead;

private:
    mutable std::mutex mutex_;
    Point pointer_;
    std::vector<Posted> posted_;
};

} // namespace quorvel
