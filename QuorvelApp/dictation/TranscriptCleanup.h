#pragma once
// Turning whisper.cpp's segment texts into the text that gets typed.
#include <string>
#include <vector>

namespace quorvel {

// Joins the segment texts with no separator. Each is decoded from UTF-8 on its own, malformed sequences
// becoming U+FFFD; null texts are skipped. Returns UTF-8.
std::string joinSegmentTexts(const std::vector<const char*>& segments);

// Drops notes between asterisks, square brackets or parentheses and a trailing ellipsis, and trims
// white space and line breaks from both ends. Input and result are UTF-8.
std::string cleanTranscript(const std::string& transcript);

} // namespace quorvel
