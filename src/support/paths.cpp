/*
 * Resolves the home, XDG config and data directories from environment variables. An unset, empty
 * or relative value counts as absent, and config and data then fall back to .config or
 * .local/share under HOME. A result is empty when neither gives an absolute path.
 */
#include "support/paths.hpp"

#include <cstdlib>

namespace support::paths {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // the XDG rules ignore relative values
  return p;
}

std::optional<std::filesystem::path> under_home(const char* env, const char* fallback) {
  if (auto p = absolute_env(env)) return p;
  if (auto h = home()) return *h / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home() { return absolute_env("HOME"); }
std::optional<std::filesystem::path> config() { return under_home("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> data() { return under_home("XDG_DATA_HOME", ".local/share"); }

}  // namespace support::paths
