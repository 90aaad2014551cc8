#pragma once
// The characters that the active XKB keymap can type as it is, each with the key, group and modifiers
// that produce it. Typing these needs no keymap change, so receiving clients translate them at once.
#include <X11/Xlib.h>

#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quorvel {

struct KeyStroke {
    KeyCode keycode = 0;
    int group = 0;           // XKB group, 0-based
    unsigned modifiers = 0;  // real modifier mask to hold (Shift, the level-3 or level-5 shift)
};

class KeyboardLayout {
public:
    // Reads the keymap of `display`'s core keyboard. Keycodes in `skipped` (the ones this backend binds
    // for the moment) are left out. Where a character sits on several keys, the stroke in `preferredGroup`
    // with the fewest modifiers wins, so typing switches groups only when it must.
    static KeyboardLayout read(Display* display, const std::vector<KeyCode>& skipped, int preferredGroup);

    // Locks (Caps Lock, Num Lock) are assumed off while the stroke is typed.
    std::optional<KeyStroke> find(char32_t character) const;
    // A key that holds the modifier bit (index 0-7); 0 when none can be pressed for it.
    KeyCode modifierKey(int bit) const { return modifierKeys_[std::size_t(bit)]; }

private:
    std::unordered_map<char32_t, KeyStroke> strokes_;
    std::array<KeyCode, 8> modifierKeys_{};
};

} // namespace quorvel
