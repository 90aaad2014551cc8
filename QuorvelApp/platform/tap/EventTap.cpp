#include "QuorvelApp/platform/tap/EventTap.h"

namespace quorvel {
namespace {

class X11EventTapSystem : public EventTapSystem {
public:
    std::shared_ptr<MachPort> tapCreate(EventTapLocation, EventTapPlacement, EventTapOptions, EventMask,
                                        EventTapCallBack, void*) override {
        return nullptr;
    }
    std::shared_ptr<RunLoopSource> createRunLoopSource(const std::shared_ptr<MachPort>&, int) override {
        return nullptr;
    }
    void addSourceToMainRunLoop(const std::shared_ptr<RunLoopSource>&, RunLoopMode) override {}
    void tapEnable(const std::shared_ptr<MachPort>&, bool) override {}
};

} // namespace

std::shared_ptr<EventTapSystem> makeX11EventTapSystem() { return std::make_shared<X11EventTapSystem>(); }

void eventSetType(Event& event, EventType type) { event.type = type; }

void eventSetIntegerValueField(Event& event, EventField field, std::int64_t value) {
    switch (field) {
    case EventField::mouseEventButtonNumber: event.button = static_cast<int>(value); break;
    }
}

std::shared_ptr<MachPort> ScriptedEventTapSystem::tapCreate(EventTapLocation location, EventTapPlacement placement,
                                                            EventTapOptions options, EventMask eventsOfInterest,
                                                            EventTapCallBack callback, void* userInfo) {
    calls.push_back("create");
    creations.push_back({location, placement, options, eventsOfInterest, callback, userInfo});
    if (failCreate) return nullptr;
    port_ = std::make_shared<MachPort>();
    return port_;
}

std::shared_ptr<RunLoopSource> ScriptedEventTapSystem::createRunLoopSource(const std::shared_ptr<MachPort>& port,
                                                                           int order) {
    calls.push_back("source");
    sourceOrders.push_back(order);
    if (failSource || !port || port != port_) return nullptr;
    source_ = std::make_shared<RunLoopSource>();
    return source_;
}

void ScriptedEventTapSystem::addSourceToMainRunLoop(const std::shared_ptr<RunLoopSource>& source, RunLoopMode mode) {
    calls.push_back("add");
    addedModes.push_back(mode);
    if (source && source == source_) sourceAdded_ = true;
}

void ScriptedEventTapSystem::tapEnable(const std::shared_ptr<MachPort>& port, bool enable) {
    calls.push_back("enable");
    if (port && port == port_) enabled = enable;
}

Event* ScriptedEventTapSystem::deliver(Event& event) {
    if (!installed() || !enabled || creations.empty()) return &event;
    const auto& tap = creations.back();
    if (!(tap.mask & eventMaskBit(event.type))) return &event;
    return tap.callback(nullptr, event.type, &event, tap.userInfo);
}

Event* ScriptedEventTapSystem::notify(EventType notice, Event& event) {
    if (creations.empty() || !port_) return &event;
    const auto& tap = creations.back();
    enabled = false;
    return tap.callback(nullptr, notice, &event, tap.userInfo);
}

} // namespace quorvel
