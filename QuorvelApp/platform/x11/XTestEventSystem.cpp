#include "QuorvelApp/platform/x11/XTestEventSystem.h"

#include "QuorvelApp/platform/x11/KeyboardLayout.h"
#include "QuorvelApp/platform/x11/RunRecord.h"
#include "QuorvelApp/platform/x11/SpareKeycodes.h"
#include "QuorvelApp/platform/x11/XConnection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
char32_t combine(char16_t high, char16_t low) { return 0x10000 + ((char32_t(high) - 0xD800) << 10) + (low - 0xDC00); }

// The keysym that produces a character: Latin-1 keysyms equal their code points, every other character
// has the Unicode keysym 0x01000000 + code point. Control characters other than tab and newline type nothing.
KeySym keysymFor(char32_t codePoint) {
    if (codePoint == U'\n') return XK_Return;
    if (codePoint == U'\t') return XK_Tab;
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0)) return NoSymbol;
    if (codePoint < 0x100) return KeySym(codePoint);
    return KeySym(0x01000000 + codePoint);
}

int roundToInt(double value) {
    if (!std::isfinite(value)) return 0;
    return int(std::lround(std::clamp(value, -1e6, 1e6)));
}

} // namespace

struct XTestEventSystem::Impl {
    Options options;

    // Pointer queries, from any thread.
    Display* query = nullptr;
    std::mutex queryMutex;

    // The injector thread's connection and queue.
    Display* injector = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable progressed;
    struct Queued {
        Event event;
        bool beginsScrollSequence = false;
        std::optional<Event> then;  // sent right after `event`, before the server is waited for
    };
    std::deque<Queued> queue;
    std::uint64_t posted = 0;
    std::uint64_t sent = 0;
    bool stopping = false;

    // Injector-thread state.
    char16_t pendingHigh = 0;
    bool buttonHeld = false;
    std::int64_t wheelRemainder[2] = {0, 0};
    using Clock = SpareKeycodes::Clock;
    using Slot = SpareKeycodes::Slot;
    std::optional<RunRecord> record;
    std::optional<SpareKeycodes> spare;
    bool hasXkb = false;
    int xkbEventBase = -1;

    // The active layout as last read, and the typing state within one text.
    struct Key {
        std::optional<KeyStroke> stroke;  // on the layout's own key
        KeySym keysym = NoSymbol;         // else: on a spare keycode bound to this
        std::size_t character = 0;        // the index of the character it types
    };
    KeyboardLayout layout;
    bool layoutStale = true;
    int layoutGroup = 0;
    int userGroup = 0;  // the group the user has locked, given back after each text
    int group = 0;      // the group locked now
    unsigned heldModifiers = 0;
    bool reportedNoSpareKeycode = false;
    Clock::time_point lastForeignChange{};

    ~Impl() {
        if (injector) closeConnection(injector);
        if (query) closeConnection(query);
    }

    void restoreKeymap() {
        noteKeymapChanges();
        if (!spare->anyBound()) return;
        // As before a rebinding: a client that reloads its keymap late still translates the last presses.
        std::this_thread::sleep_until(spare->allIdleAt(options.keymapReuseAfter));
        // Under a grab, as a binding: a keycode that a new layout has taken meanwhile is not touched.
        XGrabServer(injector);
        keymapChangedMeanwhile();
        spare->unbindAll();
        XUngrabServer(injector);
        XSync(injector, False);
    }

    void typeUnits(const std::u16string& units) {
        std::vector<char32_t> characters;
        std::size_t i = 0;
        if (pendingHigh != 0) {
            if (!units.empty() && isLowSurrogate(units[0])) characters.push_back(combine(pendingHigh, units[i++]));
            pendingHigh = 0;
        }
        for (; i < units.size(); ++i) {
            const char16_t unit = units[i];
            if (isHighSurrogate(unit)) {
                if (i + 1 < units.size() && isLowSurrogate(units[i + 1])) characters.push_back(combine(unit, units[++i]));
                else if (i + 1 == units.size()) pendingHigh = unit;  // its low half starts the next string
            } else if (!isLowSurrogate(unit)) {
                characters.push_back(unit);
            }
        }
        if (!characters.empty()) typeCharacters(characters);
    }

    // Another client's keymap change (a new layout) or one of ours: the spare keycodes are checked and the
    // layout read again. A locked group that is not the one typing last set is the user's new choice (a
    // per-window layout switcher). The events are read here, on the only thread that uses this connection.
    // True when something changed.
    bool noteKeymapChanges() {
        bool mapChanged = false;
        std::optional<int> lockedGroup;
        while (XPending(injector) > 0) {
            XEvent event;
            XNextEvent(injector, &event);
            if (event.type != xkbEventBase) continue;
            const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
            if (xkb.any.xkb_type == XkbStateNotify) lockedGroup = xkb.state.locked_group;
            else mapChanged = true;
        }
        const bool groupChanged = lockedGroup && *lockedGroup != group;
        if (groupChanged) group = userGroup = *lockedGroup;
        if (mapChanged) {
            spare->update();
            // A new keymap may bring the locked group back into its range without telling.
            XkbStateRec now{};
            if (hasXkb && XkbGetState(injector, XkbUseCoreKbd, &now) == Success) group = now.locked_group;
        }
        if (mapChanged || groupChanged) layoutStale = true;
        return mapChanged || groupChanged;
    }

    // Whether the keymap or the group has changed since the last look: what the server has done so far,
    // our own requests included, is seen (one round trip).
    bool keymapChangedMeanwhile() {
        XSync(injector, False);
        return noteKeymapChanges();
    }

    // After another client's keymap change, the next key waits until the keymap has stayed the same for a
    // while: a receiver that reloads its keymap later than the change after it would read keys typed between
    // the two with the later keymap. A user who keeps switching holds typing up no longer than the limit.
    void awaitQuietKeymap() {
        XFlush(injector);
        lastForeignChange = Clock::now();
        const auto limit = Clock::now() + options.keymapQuietLimit;
        do std::this_thread::sleep_for(options.keymapQuiet);
        while (keymapChangedMeanwhile() && Clock::now() < limit);
    }

    void readLayoutIfStale() {
        if (!layoutStale && userGroup == layoutGroup) return;
        layout = hasXkb ? KeyboardLayout::read(injector, spare->keycodes(), userGroup) : KeyboardLayout{};
        layoutStale = false;
        layoutGroup = userGroup;
    }

    // The keys that type `characters` from `from` on, with the layout as last read.
    std::vector<Key> keysFor(const std::vector<char32_t>& characters, std::size_t from) {
        std::vector<Key> keys;
        bool leftOut = false;
        for (std::size_t i = from; i < characters.size(); ++i) {
            if (auto stroke = layout.find(characters[i])) {
                keys.push_back({stroke, NoSymbol, i});
            } else if (KeySym keysym = keysymFor(characters[i]); keysym != NoSymbol) {
                if (spare->slots().empty()) leftOut = true;
                else keys.push_back({std::nullopt, keysym, i});
            }
        }
        if (leftOut && !reportedNoSpareKeycode) {
            reportedNoSpareKeycode = true;
            std::fputs("QuorvelApp: the keymap has no spare keycode, so characters that the keyboard layout lacks "
                       "are left out of typed text\n", stderr);
        }
        return keys;
    }

    // The keymap or the group may change while a text is typed (setxkbmap, a layout switcher as the focus
    // moves): it is looked at before every key, and the rest of the text is typed anew with what is found.
    void typeCharacters(const std::vector<char32_t>& characters) {
        XkbStateRec state{};
        const bool haveState = hasXkb && XkbGetState(injector, XkbUseCoreKbd, &state) == Success;
        noteKeymapChanges();
        userGroup = group = haveState ? state.locked_group : 0;
        // Caps Lock and Num Lock would change what the layout's keys type: off while typing, then back.
        const unsigned lockedModifiers = haveState ? state.locked_mods : 0;
        if (lockedModifiers) XkbLockModifiers(injector, XkbUseCoreKbd, lockedModifiers, 0);
        for (std::size_t typed = 0; typed < characters.size();) {
            readLayoutIfStale();
            typed = typeKeys(keysFor(characters, typed), characters.size());
        }
        holdModifiers(0);
        if (group != userGroup) XkbLockGroup(injector, XkbUseCoreKbd, unsigned(userGroup));
        if (lockedModifiers) XkbLockModifiers(injector, XkbUseCoreKbd, lockedModifiers, lockedModifiers);
        group = userGroup;
        XSync(injector, False);
        noteKeymapChanges();  // our own group changes
    }

    // Presses and releases the modifier keys that make `modifiers` held, and no others.
    void holdModifiers(unsigned modifiers) {
        for (int bit = 0; bit < 8; ++bit) {
            const unsigned mask = 1u << bit;
            if ((heldModifiers & mask) == (modifiers & mask)) continue;
            if (KeyCode key = layout.modifierKey(bit))
                XTestFakeKeyEvent(injector, key, (modifiers & mask) != 0, CurrentTime);
        }
        heldModifiers = modifiers;
    }

    void press(const KeyStroke& stroke) {
        if (stroke.group != group) {
            XkbLockGroup(injector, XkbUseCoreKbd, unsigned(stroke.group));
            group = stroke.group;
        }
        holdModifiers(stroke.modifiers);
        XTestFakeKeyEvent(injector, stroke.keycode, True, CurrentTime);
        XTestFakeKeyEvent(injector, stroke.keycode, False, CurrentTime);
    }

    // The layout's own keys go out at once. Characters it lacks are bound to spare keycodes in batches:
    // the next such characters, as long as those not bound yet number at most perBatch and all of them
    // together fit on the spare keycodes (those already bound keep theirs). Returns the character reached:
    // that of the first key left out because the keymap changed, or `end` when every key went out.
    std::size_t typeKeys(const std::vector<Key>& keys, std::size_t end) {
        const std::size_t perBatch =
            std::min<std::size_t>(std::size_t(std::max(1, options.keycodesPerBatch)), std::max<std::size_t>(spare->slots().size(), 1));
        std::size_t position = 0;
        while (position < keys.size()) {
            std::vector<KeySym> batch, unbound;
            std::size_t batchEnd = position;
            for (; batchEnd < keys.size(); ++batchEnd) {
                if (keys[batchEnd].stroke) continue;
                const KeySym keysym = keys[batchEnd].keysym;
                if (std::find(batch.begin(), batch.end(), keysym) != batch.end()) continue;
                if (batch.size() == spare->slots().size()) break;
                const bool isBound = spare->holding(keysym) != nullptr;
                if (!isBound && unbound.size() == perBatch) break;
                batch.push_back(keysym);
                if (!isBound) unbound.push_back(keysym);
            }
            if (!unbound.empty()) {
                XSync(injector, False);  // what went before reaches the server before the keymap changes
                // The least recently pressed slots that this batch does not press take the new keysyms.
                std::vector<Slot*> free;
                for (auto& slot : spare->slots())
                    if (std::find(batch.begin(), batch.end(), slot.bound) == batch.end()) free.push_back(&slot);
                std::sort(free.begin(), free.end(), [](const Slot* a, const Slot* b) { return a->lastPressed < b->lastPressed; });
                free.resize(unbound.size());
                // A client that reloads its keymap late still translates earlier presses of these keycodes
                // with whatever is bound then: leave each slot alone for a while after its last press.
                Clock::time_point reusable{};
                for (const Slot* slot : free) reusable = std::max(reusable, slot->lastPressed + options.keymapReuseAfter);
                std::this_thread::sleep_until(reusable);
                std::vector<std::pair<Slot*, KeySym>> bindings;
                for (std::size_t i = 0; i < free.size(); ++i) bindings.emplace_back(free[i], unbound[i]);
                // A look, then the binding, under a server grab: another client's change (a new layout) is
                // never taken for our own and missed by the looks that follow, and the binding, which
                // writes back the keys around the slots as it read them, never overwrites a new layout.
                XGrabServer(injector);
                if (keymapChangedMeanwhile()) {
                    XUngrabServer(injector);
                    awaitQuietKeymap();
                    return keys[position].character;
                }
                spare->bind(bindings);
                XSync(injector, False);
                noteKeymapChanges();  // our own change only
                XUngrabServer(injector);
                XFlush(injector);
                if (!std::all_of(batch.begin(), batch.end(), [&](KeySym k) { return spare->holding(k) != nullptr; }))
                    return keys[position].character;
                // While the user is switching layouts, receivers get as long to reload after our own change
                // as after theirs: another switch before a receiver has reloaded would make it read the
                // keys typed meanwhile with the switched-to layout.
                const bool switching = Clock::now() < lastForeignChange + options.keymapQuietLimit;
                std::this_thread::sleep_for(switching ? std::max(options.keymapSettle, options.keymapQuiet) : options.keymapSettle);
            }
            for (; position < batchEnd; ++position) {
                // The look and the key go out under a server grab, so that no other client's change comes
                // between them. Receivers reload their keymap on a change as they do on ours: they get the
                // same time before the next key.
                XGrabServer(injector);
                if (keymapChangedMeanwhile()) {
                    XUngrabServer(injector);
                    awaitQuietKeymap();
                    return keys[position].character;
                }
                if (keys[position].stroke) {
                    press(*keys[position].stroke);
                } else {
                    Slot* slot = spare->holding(keys[position].keysym);
                    if (!slot) {
                        XUngrabServer(injector);
                        XFlush(injector);
                        return keys[position].character;
                    }
                    XTestFakeKeyEvent(injector, slot->keycode, True, CurrentTime);
                    XTestFakeKeyEvent(injector, slot->keycode, False, CurrentTime);
                    slot->lastPressed = Clock::now();
                }
                XUngrabServer(injector);
                XFlush(injector);
            }
        }
        return end;
    }

    void wheel(int axis, ScrollEventUnit unit, std::int32_t amount) {
        std::int64_t steps = amount;
        if (unit == ScrollEventUnit::pixel) {
            // The part of a step left from scrolling one way does not count toward the other way.
            if ((wheelRemainder[axis] < 0 && amount > 0) || (wheelRemainder[axis] > 0 && amount < 0)) wheelRemainder[axis] = 0;
            wheelRemainder[axis] += amount;
            steps = wheelRemainder[axis] / pixelsPerWheelStep;  // toward zero; the rest waits for more
            wheelRemainder[axis] -= steps * pixelsPerWheelStep;
        }
        // Vertical: 4 up, 5 down. Horizontal: 6 left, 7 right.
        const unsigned button = (axis == 0 ? 4u : 6u) + (steps < 0 ? 1u : 0u);
        for (std::int64_t n = std::min<std::int64_t>(std::abs(steps), 1000); n > 0; --n) {
            XTestFakeButtonEvent(injector, button, True, CurrentTime);
            XTestFakeButtonEvent(injector, button, False, CurrentTime);
        }
    }

    void send(const Event& event) {
        switch (event.type) {
        case EventType::leftMouseDown:
        case EventType::leftMouseUp:
            // Where the pointer is now: moving it to the location read when the event was made would pull
            // it back from wherever it went while typing ahead of the event went out.
            buttonHeld = event.type == EventType::leftMouseDown;
            if (buttonHeld) record->recordButtonHeld(true);
            XTestFakeButtonEvent(injector, 1, buttonHeld, CurrentTime);
            if (!buttonHeld) record->recordButtonHeld(false);
            break;
        case EventType::mouseMoved:
        case EventType::leftMouseDragged:
            XTestFakeMotionEvent(injector, -1, roundToInt(event.location.x), roundToInt(event.location.y), CurrentTime);
            break;
        case EventType::keyDown:
            typeUnits(event.unicode);
            break;
        case EventType::scrollWheel:
            if (event.wheelCount >= 1) wheel(0, event.scrollUnit, event.wheel1);
            if (event.wheelCount >= 2) wheel(1, event.scrollUnit, event.wheel2);
            break;
        case EventType::keyUp:
        case EventType::null:
            break;
        }
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (queue.empty() && !stopping) {
                if (spare->anyBound()) {
                    // The restore waits for its moment here, not asleep inside it: an event posted meanwhile
                    // (a click right after a text) goes out at once.
                    const auto restoreAt = std::max(Clock::now() + options.keymapRestoreAfterIdle,
                                                    spare->allIdleAt(options.keymapReuseAfter));
                    if (!wake.wait_until(lock, restoreAt, [&] { return !queue.empty() || stopping; })) {
                        lock.unlock();
                        restoreKeymap();
                        lock.lock();
                        continue;
                    }
                } else {
                    wake.wait(lock, [&] { return !queue.empty() || stopping; });
                }
            }
            if (queue.empty()) break;  // stopping, everything sent
            Queued item = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            if (item.beginsScrollSequence) {
                wheelRemainder[0] = wheelRemainder[1] = 0;
            } else {
                // A pair goes out under a server grab: no other client's input (another XTest client's
                // pointer motion) is taken between its two events.
                if (item.then) XGrabServer(injector);
                send(item.event);
                if (item.then) {
                    send(*item.then);
                    XUngrabServer(injector);
                }
                XSync(injector, False);
            }
            lock.lock();
            sent += item.then ? 2 : 1;
            progressed.notify_all();
        }
        lock.unlock();
        // Nothing may stay held or bound once this process no longer can put it back.
        if (buttonHeld) {
            XTestFakeButtonEvent(injector, 1, False, CurrentTime);
            record->recordButtonHeld(false);
            buttonHeld = false;
        }
        restoreKeymap();
        XSync(injector, False);
    }
};

XTestEventSystem::XTestEventSystem(const char* displayName) : XTestEventSystem(displayName, Options{}) {}

XTestEventSystem::XTestEventSystem(const char* displayName, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->query = openConnection(displayName);
    if (!impl_->query) return;
    impl_->injector = openConnection(displayName);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!impl_->injector || !XTestQueryExtension(impl_->injector, &eventBase, &errorBase, &major, &minor)) {
        impl_ = std::make_unique<Impl>();  // closes whatever opened: unavailable
        impl_->options = options;
        return;
    }
    // Fake input keeps working while another client grabs the server.
    XTestGrabControl(impl_->injector, True);
    int xkbOpcode = 0, xkbEvent = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    impl_->hasXkb = XkbQueryExtension(impl_->injector, &xkbOpcode, &xkbEvent, &xkbError, &xkbMajor, &xkbMinor);
    if (impl_->hasXkb) {
        impl_->xkbEventBase = xkbEvent;
        const unsigned changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(impl_->injector, XkbUseCoreKbd, changes, changes);
        // A group locked by someone else (a per-window layout switcher) while a text is typed.
        XkbSelectEventDetails(impl_->injector, XkbUseCoreKbd, XkbStateNotify, XkbGroupLockMask, XkbGroupLockMask);
    }
    impl_->record.emplace(impl_->injector);
    impl_->record->takeOver();
    impl_->spare.emplace(impl_->injector, impl_->hasXkb, *impl_->record);
    impl_->spare->update();
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

XTestEventSystem::~XTestEventSystem() { finish(); }

void XTestEventSystem::finish() {
    if (impl_->thread.joinable()) {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->stopping = true;
        }
        impl_->wake.notify_all();
        impl_->thread.join();
    }
}

bool XTestEventSystem::available() const { return impl_->injector != nullptr; }

std::optional<Event> XTestEventSystem::createEmptyEvent() {
    if (!impl_->query) return std::nullopt;
    std::lock_guard lock(impl_->queryMutex);
    Window root = DefaultRootWindow(impl_->query), rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(impl_->query, root, &rootReturn, &child, &rootX, &rootY, &windowX, &windowY, &mask))
        return std::nullopt;  // the pointer is on another screen
    Event event;
    event.location = Point{double(rootX), double(rootY)};
    return event;
}

void XTestEventSystem::post(EventTapLocation, const Event& event) {
    if (!available()) return;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;  // shut down: nothing would send it
        impl_->queue.push_back({event});
        ++impl_->posted;
    }
    impl_->wake.notify_one();
}

void XTestEventSystem::postTogether(EventTapLocation, const Event& first, const Event& second) {
    if (!available()) return;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->queue.push_back({first, false, second});
        impl_->posted += 2;
    }
    impl_->wake.notify_one();
}

void XTestEventSystem::beginScrollSequence() {
    if (!available()) return;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->queue.push_back({Event{}, true});
        ++impl_->posted;
    }
    impl_->wake.notify_one();
}

void XTestEventSystem::flush() {
    if (!available()) return;
    std::unique_lock lock(impl_->mutex);
    const std::uint64_t target = impl_->posted;
    impl_->progressed.wait(lock, [&] { return impl_->sent >= target; });
}

} // namespace quorvel
