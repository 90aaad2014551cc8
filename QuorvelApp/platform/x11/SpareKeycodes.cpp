#include "QuorvelApp/platform/x11/SpareKeycodes.h"

#include <X11/XKBlib.h>

#include <algorithm>

namespace quorvel {

SpareKeycodes::SpareKeycodes(Display* display, bool useXkb, RunRecord& record)
    : display_(display), useXkb_(useXkb), record_(record) {}

void SpareKeycodes::update() {
    int minKeycode = 0, maxKeycode = 0, perKeycode = 0;
    XDisplayKeycodes(display_, &minKeycode, &maxKeycode);
    KeySym* map = XGetKeyboardMapping(display_, KeyCode(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
    if (!map) return;
    auto holdsOnly = [&](int keycode, KeySym keysym) {
        const KeySym* syms = map + std::size_t(keycode - minKeycode) * std::size_t(perKeycode);
        return std::all_of(syms, syms + perKeycode, [&](KeySym s) { return s == NoSymbol || s == keysym; });
    };
    std::vector<Slot> kept;
    for (const auto& slot : slots_) {
        if (slot.keycode < minKeycode || slot.keycode > maxKeycode) continue;
        if (holdsOnly(slot.keycode, NoSymbol)) kept.push_back({slot.keycode, NoSymbol, slot.lastPressed});
        else if (slot.bound != NoSymbol && holdsOnly(slot.keycode, slot.bound)) kept.push_back(slot);
    }
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
        const bool known = std::any_of(kept.begin(), kept.end(), [&](const Slot& s) { return s.keycode == keycode; });
        if (!known && holdsOnly(keycode, NoSymbol)) kept.push_back({KeyCode(keycode), NoSymbol, {}});
    }
    XFree(map);
    slots_ = std::move(kept);
}

// With XKB this is one request for all the slots, so clients reload their keymap once per batch; the core
// protocol needs a request, and a reload, per key.
void SpareKeycodes::bind(const std::vector<std::pair<Slot*, KeySym>>& bindings) {
    if (bindings.empty()) return;
    XkbDescPtr xkb = useXkb_ ? XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd) : nullptr;
    if (xkb) {
        int low = 255, high = 0;
        for (auto [slot, keysym] : bindings) {
            const int keycode = slot->keycode;
            // One level: Shift held by the user changes nothing. Unbinding writes NoSymbol into that level:
            // libX11 1.8.12 drops a change that leaves the key with no group at all.
            int types[XkbNumKbdGroups] = {XkbOneLevelIndex};
            XkbChangeTypesOfKey(xkb, keycode, 1, XkbGroup1Mask, types, nullptr);
            if (KeySym* syms = XkbResizeKeySyms(xkb, keycode, 1)) syms[0] = keysym;
            low = std::min(low, keycode);
            high = std::max(high, keycode);
        }
        // The keys between the slots go back as they were read.
        XkbMapChangesRec changes{};
        changes.changed = XkbKeySymsMask;
        changes.first_key_sym = KeyCode(low);
        changes.num_key_syms = high - low + 1;
        XkbChangeMap(display_, xkb, &changes);
        XkbFreeKeyboard(xkb, 0, True);
    } else {
        for (auto [slot, keysym] : bindings) {
            // Both levels alike, so Xlib derives no lower case for letters.
            KeySym syms[2] = {keysym, keysym};
            XChangeKeyboardMapping(display_, slot->keycode, keysym == NoSymbol ? 1 : 2, syms, 1);
        }
    }
    for (auto [slot, keysym] : bindings) slot->bound = keysym;
    std::vector<std::pair<KeyCode, KeySym>> bound;
    for (const auto& slot : slots_)
        if (slot.bound != NoSymbol) bound.emplace_back(slot.keycode, slot.bound);
    record_.recordBindings(bound);
}

void SpareKeycodes::unbindAll() {
    std::vector<std::pair<Slot*, KeySym>> bindings;
    for (auto& slot : slots_)
        if (slot.bound != NoSymbol) bindings.emplace_back(&slot, NoSymbol);
    bind(bindings);
}

std::vector<KeyCode> SpareKeycodes::keycodes() const {
    std::vector<KeyCode> out;
    for (const auto& slot : slots_) out.push_back(slot.keycode);
    return out;
}

SpareKeycodes::Slot* SpareKeycodes::holding(KeySym keysym) {
    for (auto& slot : slots_)
        if (slot.bound == keysym) return &slot;
    return nullptr;
}

bool SpareKeycodes::anyBound() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.bound != NoSymbol; });
}

SpareKeycodes::Clock::time_point SpareKeycodes::allIdleAt(Clock::duration reuseAfter) const {
    Clock::time_point at{};
    for (const auto& slot : slots_)
        if (slot.bound != NoSymbol) at = std::max(at, slot.lastPressed + reuseAfter);
    return at;
}

} // namespace quorvel
