#include "QuorvelApp/platform/x11/KeyboardLayout.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace quorvel {
namespace {

// Only keys that shift levels while held: Shift, and the level-3 and level-5 shifts (AltGr). Control, Alt
// and Super would fire shortcuts; Caps Lock and Num Lock toggle.
bool isLevelShift(KeySym keysym) {
    return keysym == XK_Shift_L || keysym == XK_Shift_R || keysym == XK_ISO_Level3_Shift ||
           keysym == XK_ISO_Level5_Shift;
}

// The character a keysym types, or 0. Keypad keysyms are left to the main keys, whose meaning does not
// depend on Num Lock.
char32_t characterOf(KeySym keysym) {
    if (keysym >= XK_KP_Space && keysym <= XK_KP_9) return 0;
    if (keysym == XK_Return) return U'\n';
    const char32_t character = xkb_keysym_to_utf32(std::uint32_t(keysym));
    if (character == U'\t') return character;
    if (character < 0x20 || (character >= 0x7F && character < 0xA0)) return 0;
    return character;
}

} // namespace

KeyboardLayout KeyboardLayout::read(Display* display, const std::vector<KeyCode>& skipped, int preferredGroup) {
    KeyboardLayout layout;
    unsigned pressable = 0;
    if (XModifierKeymap* modmap = XGetModifierMapping(display)) {
        for (int bit = 0; bit < 8; ++bit) {
            for (int i = 0; i < modmap->max_keypermod; ++i) {
                const KeyCode keycode = modmap->modifiermap[bit * modmap->max_keypermod + i];
                if (keycode == 0 || !isLevelShift(XkbKeycodeToKeysym(display, keycode, 0, 0))) continue;
                layout.modifierKeys_[std::size_t(bit)] = keycode;
                pressable |= 1u << bit;
                break;
            }
        }
        XFreeModifiermap(modmap);
    }

    XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return layout;
    // Lower is better: another group first, then more modifiers to hold.
    auto cost = [&](const KeyStroke& stroke) {
        return (stroke.group == preferredGroup ? 0 : 16) + std::popcount(stroke.modifiers);
    };
    for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
        if (std::find(skipped.begin(), skipped.end(), KeyCode(keycode)) != skipped.end()) continue;
        for (int group = 0; group < XkbKeyNumGroups(xkb, keycode); ++group) {
            const XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, group);
            for (int level = 0; level < type->num_levels; ++level) {
                const char32_t character = characterOf(XkbKeySymEntry(xkb, keycode, level, group));
                if (character == 0) continue;
                // The fewest modifiers that select this level and that can be held.
                std::optional<unsigned> modifiers;
                if (level == 0) modifiers = 0u;
                for (int e = 0; e < type->map_count && level != 0; ++e) {
                    const XkbKTMapEntryRec& entry = type->map[e];
                    if (!entry.active || entry.level != level || (entry.mods.mask & ~pressable) != 0) continue;
                    if (!modifiers || std::popcount(entry.mods.mask) < std::popcount(*modifiers))
                        modifiers = entry.mods.mask;
                }
                if (!modifiers) continue;
                const KeyStroke stroke{KeyCode(keycode), group, *modifiers};
                auto [found, added] = layout.strokes_.try_emplace(character, stroke);
                if (!added && cost(stroke) < cost(found->second)) found->second = stroke;
            }
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return layout;
}

std::optional<KeyStroke> KeyboardLayout::find(char32_t character) const {
    auto found = strokes_.find(character);
    if (found == strokes_.end()) return std::nullopt;
    return found->second;
}

} // namespace quorvel
