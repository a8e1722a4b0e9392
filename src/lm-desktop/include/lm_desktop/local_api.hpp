#pragma once
// What the local API reported when it started, and the names of the other services' types that the
// app state holds by pointer.
#include <string>

namespace lm_local {
class Local;    // the local services object
class Sidecar;  // the running agent harness
class Folders;  // the project-folder bindings
}  // namespace lm_local

namespace lm_desktop {

namespace kept {
class Store;  // the kept-session store, keyed by the organization origin (lm_desktop/kept.hpp)
}  // namespace kept

// The local API's URL and the sidecar token.
struct LocalApi {
  std::string url;
  std::string token;
};

}  // namespace lm_desktop
