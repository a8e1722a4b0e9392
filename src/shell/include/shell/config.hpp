#pragma once
// The configuration record built into the program: the app's identity, the content-security policy
// under which the shell serves the app's own pages, and the facility sections (only "updater").
// Nothing of it is read from disk at run time.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace shell {

// A semantic version: major.minor.patch, an optional pre-release after "-" and optional build
// metadata after "+" (which plays no part in comparisons).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;

  static support::Result<Version, std::string> parse(std::string_view text);
  std::string text() const;
  // Precedence after the semantic versioning rules (build metadata ignored).
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// The http origin of the command channel that the policy names: a reserved ".localhost" name that
// nothing serves, since the bridge is a script-message handler, not a network channel.
inline constexpr std::string_view ipc_http_origin = "http://ipc.localhost";

struct Config {
  std::string product_name;
  std::string main_program_name;
  Version version;
  std::string identifier;
  std::string description;
  std::string component_name;
  std::string authors;
  std::string policy;  // the content-security policy before the shell's additions
  std::string front_end_folder;
  std::vector<std::string> bundle_icons;
  // The default window icon, decoded: rows of RGBA pixels, top row first.
  struct Icon {
    unsigned width = 0;
    unsigned height = 0;
    std::span<const unsigned char> rgba;
  } window_icon;
  nlohmann::json sections;  // facility sections by key: {"updater": {...}}

  // The facility section stored under `key`, or nothing.
  std::optional<nlohmann::json> section(std::string_view key) const;
};

// Builds the record from its constant values (the page table is built into the program beside
// it, see pages.hpp).
support::Result<Config, std::string> build_config();

}  // namespace shell
