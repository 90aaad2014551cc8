#pragma once
// Whether the sound server is reachable and has an output to play on, asked directly of the server (within a
// few seconds), so that a machine without one never reaches Qt's audio, which would log a line per sound.
namespace quorvel {

bool soundOutputAvailable();

} // namespace quorvel
