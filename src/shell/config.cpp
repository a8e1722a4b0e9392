/*
 * Builds the shell's fixed configuration and parses, prints and orders the semantic versions it
 * carries. build_config parses the compiled-in version string with Version::parse and fills each
 * Config field. It also puts the updater's feed address and key into a JSON section, which
 * Config::section later returns by name. The anonymous helpers split dotted text and check numbers
 * and identifiers for both the parser and the ordering.
 */
#include "shell/config.hpp"

#include <charconv>

#include "window_icon.hpp"

// A deployment names its own feed host and minisign public key when it configures the build.
#ifndef LARKMOOR_UPDATE_ENDPOINT
#define LARKMOOR_UPDATE_ENDPOINT "https://download.larkmoor.com/feeds/desktop/latest.json"
#endif
#ifndef LARKMOOR_UPDATE_PUBKEY
#define LARKMOOR_UPDATE_PUBKEY \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDQ3NzlGRUZEMDYyRjc3NgpSV1IyOTJMUTc1OTMxSVNUanJSMi9lZTZwOHZTeEhnejhVa05yS1ZyVFptSWE1R0I2dm54WXFZSgo="
#endif

#ifndef LARKMOOR_VERSION
// Default used when the build defines no version. build_config parses it at startup, so a value
// that is not a semantic version makes build_config return an error instead of a Config.
#define LARKMOOR_VERSION "0.1.0"
#endif

namespace shell {

namespace {

// The feed address and the key the update section is built from, kept whole in a section of the
// program of their own: scripts/release.sh reads them there to refuse a bundle its clients could
// never update from.
[[gnu::used, gnu::section(".larkmoor.update")]] constexpr char update_endpoint[] = LARKMOOR_UPDATE_ENDPOINT;
[[gnu::used, gnu::section(".larkmoor.update")]] constexpr char update_pubkey[] = LARKMOOR_UPDATE_PUBKEY;

// Parses one numeric version field. Empty text, a leading zero such as "01" (while "0" alone
// passes), any non-digit and a value too large for 64 bits all give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Accepts only non-empty runs of ASCII letters, digits and hyphens, so the empty part left by
// "1.2.3-" or "rc..1" is rejected.
bool identifier_chars(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty text counts as all digits.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps empty pieces: "a..b" gives "a", "", "b", and empty text gives one empty piece. That single
// piece is why "" fails the three-field check in Version::parse.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

// Strips the build suffix after the first '+' before looking for '-', so a hyphen inside build
// metadata never starts a pre-release. For "1.2.3-rc.1+b-7", build is "b-7", pre is "rc" and "1",
// and the core "1.2.3" must split into exactly three fields. Numeric pre-release parts may not
// have a leading zero ("rc.01" fails), but build parts may.
support::Result<Version, std::string> Version::parse(std::string_view text) {
  auto fail = [&] { return support::Err(std::string("not a semantic version: ") + std::string(text)); };
  Version version;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    for (auto part : split(build, '.')) {
      if (!identifier_chars(part)) return fail();
    }
    version.build = std::string(build);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto part : split(core.substr(dash + 1), '.')) {
      if (!identifier_chars(part)) return fail();
      if (all_digits(part) && part.size() > 1 && part.front() == '0') return fail();
      version.pre.emplace_back(part);
    }
    core = core.substr(0, dash);
  }
  auto numbers = split(core, '.');
  if (numbers.size() != 3) return fail();
  auto major = number(numbers[0]);
  auto minor = number(numbers[1]);
  auto patch = number(numbers[2]);
  if (!major || !minor || !patch) return fail();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Inverse of parse for any version it accepted: "1.2.3-rc.1+b-7" prints back unchanged.
std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

// Build metadata takes no part. Pre-release parts compare pairwise: two numeric parts by length
// and then by text ("9" < "10"), numeric before alphanumeric, and alphanumeric by text. If every
// shared part ties, fewer parts is lower, so 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before the release itself.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = all_digits(x);
    bool yn = all_digits(y);
    if (xn && yn) {
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  return a.pre.size() <=> b.pre.size();
}

// Returns a copy of the named section, or nullopt when sections is not a JSON object or lacks the
// key.
std::optional<nlohmann::json> Config::section(std::string_view key) const {
  if (!sections.is_object()) return std::nullopt;
  auto it = sections.find(key);
  if (it == sections.end()) return std::nullopt;
  return *it;
}

support::Result<Config, std::string> build_config() {
  auto version = Version::parse(LARKMOOR_VERSION);
  if (!version) return support::Err(std::move(version).error());
  Config config;
  config.product_name = "Larkmoor";
  config.main_program_name = "Larkmoor";
  config.version = std::move(*version);
  config.identifier = "com.larkmoor.desktop";
  config.description =
      "The Larkmoor desktop app: an organization's cell in the system web view, signed in through the system browser";
  config.component_name = "lm-desktop";
  config.authors = "";
  // connect-src ends with a space so the IPC origin appended next stands as a source of its own.
  config.policy = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self' ipc: ";
  config.policy += ipc_http_origin;
  config.front_end_folder = "ui";
  // Drawn from icons/icon.svg at build time; the macOS and Windows icon containers have no place
  // on Linux.
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"};
  // A 32 by 32 image whose pixels are the RGBA bytes compiled in from window_icon.hpp.
  config.window_icon = {32, 32, detail::window_icon_rgba};
  config.sections = nlohmann::json::object();
  // Updater settings: one endpoint and the public key, both taken from the section-placed arrays
  // above, with signed versions required.
  config.sections["updater"] = {
      {"endpoints", nlohmann::json::array({update_endpoint})},
      {"pubkey", update_pubkey},
      {"requireSignedVersion", true},
  };
#ifdef LARKMOOR_UPDATE_PLAIN_HTTP
  // Only a build that defines LARKMOOR_UPDATE_PLAIN_HTTP lets the updater fetch over plain HTTP.
  config.sections["updater"]["dangerousInsecureTransportProtocol"] = true;
#endif
  return config;
}

}  // namespace shell
