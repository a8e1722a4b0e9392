#pragma once
// The update facility of the shell: reads the JSON update feed, compares the offered version with
// the running one, downloads the update and hands its bytes out only when their minisign signature
// verifies against the configured key, and at install verifies them again, unpacks the bundle
// (a .tar.gz holding bin/larkmoor, share/ and the install marker, at its top or inside one folder)
// into a sibling folder and swaps it in by rename.
//
// Only a bundle is ever replaced, and only while it holds nothing but what its install laid out
// (see shell/bundle.hpp); never with a version that is not newer than the one its marker names.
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

#include "shell/bundle.hpp"
#include "shell/config.hpp"
#include "shell/minisign.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"
#include "support/paths.hpp"
#include "support/url.hpp"

namespace shell::updater {

inline constexpr std::string_view default_target = "linux-x86_64";
// The largest feed answer taken into memory; a feed is a few hundred bytes.
inline constexpr std::size_t feed_limit = 1'048'576;
// The largest bundle taken into memory; it stays there until the app quits.
inline constexpr std::size_t bundle_limit = 256 * 1'048'576;
// The most a bundle may unpack to, in bytes and in entries; a bundle is some tens of megabytes in a
// few dozen entries.
inline constexpr std::uint64_t unpacked_limit = 1024ull * 1'048'576;
inline constexpr std::size_t entries_limit = 10'000;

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
// to something inside it once every link on their way is followed, entries other than files,
// folders and links, and more than `unpacked_limit` bytes or `entries_limit` entries.
support::Status<std::string> unpack(std::string_view archive, const std::filesystem::path& folder);

// Whether each symbolic link under `root` leads to something inside it, judged by where it really
// leads: every link on the way is followed, and a ".." never climbs above `root`. The error names
// the first link that leaves, dangles or loops.
support::Status<std::string> links_stay_inside(const std::filesystem::path& root);

class Updater {
 public:
  // Asks the feed endpoints in order; the first readable answer decides. Nothing: no version for
  // this platform newer than both the running one and the one the install's marker names.
  boost::asio::awaitable<support::Result<std::optional<Update>, std::string>> check() const;
  // The update's bytes, only once their signature verifies.
  boost::asio::awaitable<support::Result<std::string, std::string>> download(const Update& update) const;
  // Verifies the bytes again, then, holding the install folder's lock, replaces it with the
  // unpacked bundle: only while it may be replaced (see `replaceable`) and the update is newer
  // than the version its marker names now.
  support::Status<std::string> install(const Update& update, std::string_view bytes) const;
  // The signature check shared by download and install.
  support::Status<std::string> verify(const Update& update, std::string_view bytes) const;

  const std::filesystem::path& bundle() const { return settings_.bundle; }

 private:
  friend class Facility;
  Updater(Settings settings, minisign::PublicKey key, std::shared_ptr<support::http::Client> client,
          std::optional<Version> installed);

  support::Status<std::string> transport_allowed(const support::Url& url) const;
  support::Result<std::optional<Update>, std::string> read_feed(std::string_view body) const;

  Settings settings_;
  minisign::PublicKey key_;
  std::shared_ptr<support::http::Client> client_;
  std::optional<Version> installed_;  // what the install's marker named when the updater was built
};

// The facility as the shell holds it (managed state, present only when updates are on).
class Facility {
 public:
  explicit Facility(Settings settings) : settings_(std::move(settings)) {}
  // Builds an updater from the configuration, once the install is found replaceable now (so that
  // nothing is downloaded that could not be installed); the HTTP client is made once and kept.
  support::Result<Updater, std::string> updater();
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  std::mutex mutex_;
  std::shared_ptr<support::http::Client> client_;
};

}  // namespace shell::updater
