#pragma once

namespace lm_desktop {

// The process entry: chooses the mode from the first argument and runs it.
int entry(int argc, char** argv);

// Relay mode: the first argument is at least 19 bytes long and begins, byte for byte, with
// "chrome-extension://". Only the first argument is ever looked at.
bool relay_mode(int argc, char** argv);

}  // namespace lm_desktop
