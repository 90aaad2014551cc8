#pragma once
// The only place that produces keyboard text and left-button events. Each entry may be called on any
// thread: it queues its step on the main queue and returns at once.
#include <string>

namespace quorvel {

// Types `text` (UTF-8) into the focused window and adds its user-perceived characters to keystrokeCount.
void typeText(const std::string& text);
void typeText(const std::u16string& text);
// Left-button press then release at the pointer; clickCount + 1.
void performClick();
// Left-button press at the pointer; clickCount + 1.
void performMouseDown();
// Left-button release at the pointer; no count.
void performMouseUp();

} // namespace quorvel
