// The bundle's app library: everything of app mode, behind one exported function (all other
// symbols are local, see app_library.map, so nothing in it interposes or is interposed).
#include "lm_desktop/app.hpp"

extern "C" __attribute__((visibility("default"))) int larkmoor_app(int, char**) { return lm_desktop::run_app(); }
