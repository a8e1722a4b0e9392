#pragma once

namespace lm_desktop {

// The process entry: chooses the mode from the first argument and runs it.
int entry(int argc, char** argv);

}  // namespace lm_desktop
