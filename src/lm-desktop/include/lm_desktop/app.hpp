#pragma once
// App mode, which lives in the bundle's library lib/larkmoor/liblarkmoor-app.so: the program
// itself holds only the mode choice and relay mode, so that a relay maps none of the window shell.

// The library's one exported function, which the program looks up by name.
extern "C" int larkmoor_app(int argc, char** argv);

namespace lm_desktop {

inline constexpr const char* app_entry = "larkmoor_app";
using AppEntry = int (*)(int argc, char** argv);

// Logging, the configuration, the window shell and its event loop; comes back only with the
// status of a failed start (1 or 101), and otherwise ends the process itself.
int run_app();

}  // namespace lm_desktop
