#include "lm_desktop/entry.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "lm_desktop/app.hpp"
#include "lm_desktop/chrome_relay.hpp"

namespace lm_desktop {

namespace {

constexpr std::string_view relay_prefix = "chrome-extension://";

int load_app(int argc, char** argv) {
  // The app's library sits at the same place relative to the program in every layout (the build's
  // bundle/, an install, the update's tar.gz, the .deb under /usr), so it is found from the
  // program's own real path, not through the loader's search path.
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "the app could not be loaded: the program's own path is unknown: %s\n", ec.message().c_str());
    return 1;
  }
  const auto library = (program.parent_path() / LARKMOOR_APP_LIBRARY).lexically_normal();
  // Functions bound lazily, as the program's own were when it held the app: binding every function
  // of the window's libraries up front costs start-up time. The packages link the library with
  // -z now (Debian's hardening), which binds its own 513 imports here all the same: measured at
  // 0.2 to 0.3 ms of CPU time more, of about 60 ms for loading it with its libraries, and no
  // difference in bench/startup/startup.py beyond its noise. A library that is missing, not a
  // library or lacks one of its own libraries still fails here; its symbols were all found when it
  // was linked.
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  void* found = handle ? ::dlsym(handle, app_entry) : nullptr;
  if (!found) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "the app could not be loaded from %s: %s\n", library.c_str(), why ? why : "no entry");
    return 1;
  }
  return reinterpret_cast<AppEntry>(found)(argc, argv);
}

}  // namespace

bool relay_mode(int argc, char** argv) {
  return argc > 1 && std::string_view(argv[1]).starts_with(relay_prefix);
}

int entry(int argc, char** argv) {
  // Relay mode never loads the app's library: a relay lives as long as the browser and should
  // hold no more than the relay needs.
  if (relay_mode(argc, argv)) {
    return chrome::relay(argv[1]);
  }
  return load_app(argc, argv);
}

}  // namespace lm_desktop
