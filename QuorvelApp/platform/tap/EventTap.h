#pragma once
// Event taps in the shape of Core Graphics event taps: a callback that sees, and may rewrite, input events
// of chosen types before they reach other applications, served by the main run loop.
#include "QuorvelApp/platform/Events.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel {

enum class EventTapPlacement : int { headInsert = 0, tailAppend = 1 };
enum class EventTapOptions : int { defaultTap = 0, listenOnly = 1 };
enum class RunLoopMode { defaultMode, commonModes };

// Notices a tap's callback receives when the system has turned the tap off.
inline constexpr EventType kEventTapDisabledByTimeout = static_cast<EventType>(-2);
inline constexpr EventType kEventTapDisabledByUserInput = static_cast<EventType>(-1);

using EventMask = std::uint64_t;
constexpr EventMask eventMaskBit(EventType type) { return EventMask{1} << static_cast<int>(type); }

using EventTapProxy = void*;
// Returns the event to pass on (the same event, changed in place or not).
using EventTapCallBack = Event* (*)(EventTapProxy proxy, EventType type, Event* event, void* userInfo);

// Opaque handles of a tap and of its run-loop source.
class MachPort {
public:
    virtual ~MachPort() = default;
};
class RunLoopSource {
public:
    virtual ~RunLoopSource() = default;
};

class EventTapSystem {
public:
    virtual ~EventTapSystem() = default;
    // A new tap, or none when it cannot be created (no permission, or a system that cannot tap).
    virtual std::shared_ptr<MachPort> tapCreate(EventTapLocation location, EventTapPlacement placement,
                                                EventTapOptions options, EventMask eventsOfInterest,
                                                EventTapCallBack callback, void* userInfo) = 0;
    virtual std::shared_ptr<RunLoopSource> createRunLoopSource(const std::shared_ptr<MachPort>& port,
                                                               int order) = 0;
    // From then on the main run loop serves the source's callback in that mode.
    virtual void addSourceToMainRunLoop(const std::shared_ptr<RunLoopSource>& source, RunLoopMode mode) = 0;
    virtual void tapEnable(const std::shared_ptr<MachPort>& port, bool enable) = 0;
};

// X11 has no way to rewrite events on their way to other clients, so no tap can be created there. (An
// XTest-held button already makes pointer motion arrive as a drag.)
std::shared_ptr<EventTapSystem> makeX11EventTapSystem();

// In-place edits a tap callback makes.
void eventSetType(Event& event, EventType type);
void eventSetIntegerValueField(Event& event, EventField field, std::int64_t value);

// Test double: records how the tap was made and plays events through the callback as the system would.
class ScriptedEventTapSystem : public EventTapSystem {
public:
    struct Creation {
        EventTapLocation location;
        EventTapPlacement placement;
        EventTapOptions options;
        EventMask mask;
        EventTapCallBack callback;
        void* userInfo;
    };

    bool failCreate = false;
    bool failSource = false;

    std::shared_ptr<MachPort> tapCreate(EventTapLocation location, EventTapPlacement placement,
                                        EventTapOptions options, EventMask eventsOfInterest,
                                        EventTapCallBack callback, void* userInfo) override;
    std::shared_ptr<RunLoopSource> createRunLoopSource(const std::shared_ptr<MachPort>& port, int order) override;
    void addSourceToMainRunLoop(const std::shared_ptr<RunLoopSource>& source, RunLoopMode mode) override;
    void tapEnable(const std::shared_ptr<MachPort>& port, bool enable) override;

    // Every tapCreate call, and the calls in order ("create", "source", "add", "enable").
    std::vector<Creation> creations;
    std::vector<std::string> calls;
    std::vector<int> sourceOrders;
    std::vector<RunLoopMode> addedModes;
    bool enabled = false;
    bool installed() const { return port_ && source_ && sourceAdded_; }

    // What the system does with one event: types outside the mask, or a tap not enabled and installed,
    // never reach the callback. Returns the event passed on, or null if the callback dropped it.
    Event* deliver(Event& event);
    // Hands a notice (tap disabled) to the callback regardless of the mask, as the system does.
    Event* notify(EventType notice, Event& event);

private:
    std::shared_ptr<MachPort> port_;
    std::shared_ptr<RunLoopSource> source_;
    bool sourceAdded_ = false;
};

} // namespace quorvel
