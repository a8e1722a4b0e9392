#pragma once
// The update facility of the shell: reads the JSON update feed, compares the offered version with
// the running one, downloads the update and hands its bytes out only when their minisign signature
// verifies against the configured key, and at install verifies them again, unpacks the bundle
// (a .tar.gz holding bin/larkmoor, share/ and the install marker, at its top or inside one folder)
// into a sibling folder and swaps it in by rename.
//
// Only a bundle is ever replaced: a folder that an install made for this program alone and marked
// so with the file `marker_path`, whose JSON names the product's identifier and who updates it:
//   {"identifier": "com.larkmoor.desktop", "install": "bundle", "version": "0.1.0"}
// "install" is "bundle" for a folder of its own (the app updates it) and "package" where a package
// manager owns the files (the package manager updates them).
//
// The feed, one JSON object:
//   {"version": "0.2.0",
//    "platforms": {"linux-x86_64": {"url": "https://.../larkmoor-0.2.0.tar.gz",
//                                   "signature": "<Base64 of the .minisig file's text>"}}}
// Keys beside these are ignored. A platform missing from "platforms" means no update for it.
// The signature's trusted comment must name the offered version as the word "version:0.2.0", so
// that a signed bundle of another version cannot be passed off as this one.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shell/config.hpp"
#include "shell/minisign.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"
#include "support/paths.hpp"
#include "support/url.hpp"

namespace shell::updater {

inline constexpr std::string_view marker_path = "share/com.larkmoor.desktop/install.json";
inline constexpr std::string_view program_path = "bin/larkmoor";

// Who replaces an install's files.
enum class Owner { App, PackageManager };

// An install of this product: its folder (a real path) and who updates it.
struct Install {
  std::filesystem::path folder;
  Owner owner = Owner::App;
};

// Reads the marker in `folder`: the install it describes, or why the folder is no install of the
// product named `identifier`.
support::Result<Install, std::string> read_install(const std::filesystem::path& folder, std::string_view identifier);
// The install holding the program at `program` as bin/<name>, found from the program's real path.
support::Result<Install, std::string> install_of(const std::filesystem::path& program, std::string_view identifier);
// The install of the running program.
support::Result<Install, std::string> running_install(std::string_view identifier);

inline constexpr std::string_view default_target = "linux-x86_64";
// The largest feed answer taken into memory; a feed is a few hundred bytes.
inline constexpr std::size_t feed_limit = 1'048'576;
// The largest bundle taken into memory; it stays there until the app quits.
inline constexpr std::size_t bundle_limit = 256 * 1'048'576;

// The facility's configuration: the update section's endpoints and key, and the running app.
struct Settings {
  std::vector<support::Url> endpoints;
  std::string pubkey;               // Base64 of the minisign public key's two-line text
  bool insecure_transport = false;  // plain HTTP allowed, to hosts on this machine only
  Version current;                  // the running version
  std::string target = std::string(default_target);
  std::filesystem::path bundle;     // the install folder; empty: the one this program runs from
  std::string identifier = support::paths::app_id;  // the product an install must name
  std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
  support::http::Options http;
};

// An update as the feed offers it.
struct Update {
  Version version;
  std::string url;
  std::string signature;  // the .minisig file's text
};

// Whether the host of the URL is on this machine: "localhost", 127.x.x.x or ::1.
bool on_this_machine(const support::Url& url);

// Unpacks a .tar.gz into `folder` (which must exist), refusing entries that would land outside it
// (absolute paths, "..", writing through links, hard links through links), links that do not lead
// to something inside it once every link on their way is followed, and entries other than files,
// folders and links.
support::Status<std::string> unpack(std::string_view archive, const std::filesystem::path& folder);

// Whether each symbolic link under `root` leads to something inside it, judged by where it really
// leads: every link on the way is followed, and a ".." never climbs above `root`. The error names
// the first link that leaves, dangles or loops.
support::Status<std::string> links_stay_inside(const std::filesystem::path& root);

class Updater {
 public:
  // Asks the feed endpoints in order; the first readable answer decides. Nothing: no newer
  // version for this platform.
  boost::asio::awaitable<support::Result<std::optional<Update>, std::string>> check() const;
  // The update's bytes, only once their signature verifies.
  boost::asio::awaitable<support::Result<std::string, std::string>> download(const Update& update) const;
  // Verifies the bytes again, then replaces the install folder with the unpacked bundle.
  support::Status<std::string> install(const Update& update, std::string_view bytes) const;
  // The signature check shared by download and install.
  support::Status<std::string> verify(const Update& update, std::string_view bytes) const;

  const std::filesystem::path& bundle() const { return settings_.bundle; }

 private:
  friend class Facility;
  Updater(Settings settings, minisign::PublicKey key, std::shared_ptr<support::http::Client> client);

  support::Status<std::string> transport_allowed(const support::Url& url) const;
  support::Result<std::optional<Update>, std::string> read_feed(std::string_view body) const;

  Settings settings_;
  minisign::PublicKey key_;
  std::shared_ptr<support::http::Client> client_;
};

// The facility as the shell holds it (managed state, present only when updates are on).
class Facility {
 public:
  explicit Facility(Settings settings) : settings_(std::move(settings)) {}
  // Builds an updater from the configuration; the HTTP client is made once and kept.
  support::Result<Updater, std::string> updater();
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  std::mutex mutex_;
  std::shared_ptr<support::http::Client> client_;
};

}  // namespace shell::updater
