#include "shell/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/fd.hpp"
#include "support/json.hpp"

namespace shell::updater {

namespace fs = std::filesystem;
using support::Fd;

namespace {

bool is_2xx(unsigned status) { return status >= 200 && status < 300; }

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The components of a relative path; none may be "..", "." ones are dropped.
std::optional<std::vector<std::string>> inside_components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto end = path.find('/');
    const auto part = path.substr(0, end);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return parts;
}

// An entry's name, relative to the unpack folder; nothing when it would leave it.
std::optional<std::string> inside_name(const char* name) {
  if (name == nullptr || name[0] == '/') return std::nullopt;
  auto parts = inside_components(name);
  if (!parts) return std::nullopt;
  std::string out;
  for (const auto& p : *parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out = ".";
  for (const auto& p : parts) out += "/" + p;
  return out;
}

// Splits a path into its components, keeping "." and ".." (their meaning depends on the links
// on the way).
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto end = path.find('/');
    if (const auto part = path.substr(0, end); !part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return parts;
}

// Follows `path` from the folder `from` (components below `root`, holding no links), as the
// system would, but never above `root`: what it leads to, as real components below `root`, or
// nothing when it leaves, dangles or loops.
constexpr int max_link_hops = 40;
std::optional<std::vector<std::string>> follow_beneath(int root, std::vector<std::string> from, std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  auto pending = components(path);
  std::reverse(pending.begin(), pending.end());  // a stack: the next component last
  int hops = 0;
  while (!pending.empty()) {
    auto part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (from.empty()) return std::nullopt;
      from.pop_back();  // `from` holds real folders only, so this is the physical parent
      continue;
    }
    from.push_back(std::move(part));
    const auto here = join(from);
    struct stat st {};
    if (::fstatat(root, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) continue;
    if (++hops > max_link_hops) return std::nullopt;
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const auto n = ::readlinkat(root, here.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() == '/') return std::nullopt;
    from.pop_back();
    auto more = components(target);
    pending.insert(pending.end(), more.rbegin(), more.rend());
  }
  return from;
}

// Whether `name` (components below `root`) is a regular file reached without any link.
bool plain_file_beneath(int root, const std::string& name) {
  auto parts = components(name);
  std::vector<std::string> walked;
  struct stat st {};
  for (auto& part : parts) {
    if (part == "." || part == "..") return false;
    walked.push_back(std::move(part));
    if (::fstatat(root, join(walked).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  return !walked.empty() && S_ISREG(st.st_mode);
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown failure";
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool on_this_machine(const support::Url& url) {
  if (!url.has_host()) return false;
  const auto& host = url.hostname();
  if (host == "localhost" || host == "[::1]") return true;
  return url.host_kind() == support::HostKind::Ipv4 && host.starts_with("127.");
}

support::Status<std::string> unpack(std::string_view bytes, const fs::path& folder) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return support::Err{std::string("the update archive could not be opened")};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // The checks below refuse escapes by name; the secure flags stop the rest (writing through a
  // link made by an earlier entry) at the disk. Names are made absolute under the folder here, so
  // absolute paths cannot be refused by the writer: the name check does that.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  const Fd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return support::Err{errno_text("the update folder does not open")};
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return support::Err{"the update archive does not read: " + archive_text(in.get())};
  bool any = false;
  std::size_t entries = 0;
  std::uint64_t unpacked = 0;
  const auto too_large = [] {
    return support::Err{"the update unpacks to more than " + std::to_string(unpacked_limit) + " bytes"};
  };
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return support::Err{"the update archive does not read: " + archive_text(in.get())};
    if (++entries > entries_limit)
      return support::Err{"the update holds more than " + std::to_string(entries_limit) + " entries"};
    // Judged by what the entry says it holds before anything is written, and again by what is.
    const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if ((unpacked += declared) > unpacked_limit) return too_large();
    const char* raw_name = archive_entry_pathname(entry);
    const auto name = inside_name(raw_name);
    if (!name) return support::Err{"the update archive has an entry outside its folder: " + std::string(raw_name ? raw_name : "")};
    if (name->empty()) continue;  // the folder itself ("./")
    if (const char* hard = archive_entry_hardlink(entry)) {
      // A hard link names a file unpacked before it; reached through a link, it could be any file.
      const auto target = inside_name(hard);
      if (!target || target->empty() || !plain_file_beneath(root.get(), *target))
        return support::Err{"the update archive has a link pointing outside its folder: " + *name};
      archive_entry_set_hardlink(entry, (folder / *target).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
        case AE_IFLNK:  // judged once everything is unpacked: a later link can change where it leads
          break;
        default:
          return support::Err{"the update archive has an entry that is no file, folder or link: " + *name};
      }
    }
    // No set-user or set-group bits, and nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (folder / *name).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return support::Err{"the update could not be unpacked: " + archive_text(out.get())};
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t written = 0;
    for (;;) {
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return support::Err{"the update archive does not read: " + archive_text(in.get())};
      // Data beyond what the entry declared counts too.
      written += size;
      const auto beyond = written > declared ? std::min<std::uint64_t>(size, written - declared) : 0;
      if ((unpacked += beyond) > unpacked_limit) return too_large();
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return support::Err{"the update could not be unpacked: " + archive_text(out.get())};
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return support::Err{"the update could not be unpacked: " + archive_text(out.get())};
    any = true;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return support::Err{"the update could not be unpacked: " + archive_text(out.get())};
  if (!any) return support::Err{std::string("the update archive is empty")};
  return links_stay_inside(folder);
}

support::Status<std::string> links_stay_inside(const fs::path& folder) {
  const Fd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return support::Err{errno_text("the update folder does not open")};
  std::error_code ec;
  // The iterator does not follow links, so every path it gives is made of real folders.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const auto name = it->path().lexically_relative(folder).string();
    std::error_code read_ec;
    const auto target = fs::read_symlink(it->path(), read_ec);
    auto from = components(name);
    from.pop_back();
    if (read_ec || !follow_beneath(root.get(), std::move(from), target.string()))
      return support::Err{"the update archive has a link pointing outside its folder: " + name};
  }
  if (ec) return support::Err{"the update folder does not list: " + ec.message()};
  return support::Ok{};
}

// ---------------------------------------------------------------------------------------------

Updater::Updater(Settings settings, minisign::PublicKey key, std::shared_ptr<support::http::Client> client,
                 std::optional<Version> installed)
    : settings_(std::move(settings)), key_(key), client_(std::move(client)), installed_(std::move(installed)) {}

support::Status<std::string> Updater::transport_allowed(const support::Url& url) const {
  if (url.scheme() == "https") return support::Ok{};
  if (url.scheme() == "http" && settings_.insecure_transport && on_this_machine(url)) return support::Ok{};
  return support::Err{"address is not HTTPS: " + url.href()};
}

support::Result<std::optional<Update>, std::string> Updater::read_feed(std::string_view body) const {
  auto parsed = support::json::parse(body);
  if (!parsed) return support::Err{"the update feed is not JSON: " + parsed.error()};
  const auto& feed = *parsed;
  if (!feed.is_object()) return support::Err{std::string("the update feed is not a JSON object")};
  const auto version_it = feed.find("version");
  if (version_it == feed.end() || !version_it->is_string())
    return support::Err{std::string("the update feed names no version")};
  auto text = version_it->get<std::string>();
  // "v1.2.3" is a common way of writing a release's version.
  auto version = Version::parse(text.starts_with('v') ? std::string_view(text).substr(1) : std::string_view(text));
  if (!version) return support::Err{"the update feed's version does not read: " + text};
  const auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object())
    return support::Err{std::string("the update feed has no platforms")};
  // Another instance may have installed a newer version than this one runs meanwhile.
  if (*version <= settings_.current || (installed_ && *version <= *installed_)) return std::optional<Update>{};
  const auto platform = platforms->find(settings_.target);
  if (platform == platforms->end()) return std::optional<Update>{};
  if (!platform->is_object()) return support::Err{"the update feed's platform " + settings_.target + " is not an object"};
  const auto url = platform->find("url");
  const auto signature = platform->find("signature");
  if (url == platform->end() || !url->is_string() || signature == platform->end() || !signature->is_string())
    return support::Err{"the update feed's platform " + settings_.target + " has no url or no signature"};
  auto address = support::Url::parse(url->get<std::string>());
  if (!address) return support::Err{"the update's address does not read: " + url->get<std::string>()};
  if (auto allowed = transport_allowed(*address); !allowed) return support::Err{"the update's " + allowed.error()};
  auto minisig = minisign::decode_base64(signature->get<std::string>());
  if (!minisig) return support::Err{std::string("the update's signature is not Base64")};
  return std::optional<Update>{Update{std::move(*version), address->href(), std::move(*minisig)}};
}

boost::asio::awaitable<support::Result<std::optional<Update>, std::string>> Updater::check() const {
  std::string failure = "the update feed has no address";
  for (const auto& endpoint : settings_.endpoints) {
    if (auto allowed = transport_allowed(endpoint); !allowed) {
      failure = "the update feed's " + allowed.error();
      continue;
    }
    support::http::Request request;
    request.url = endpoint.href();
    request.headers.push_back({"Accept", "application/json"});
    request.max_body = feed_limit;
    auto answer = co_await client_->send(std::move(request));
    if (!answer) {
      failure = answer.error().text;
      continue;
    }
    if (!is_2xx(answer->status)) {
      failure = "the update feed answered " + answer->status_line();
      continue;
    }
    co_return read_feed(answer->body);
  }
  co_return support::Err{std::move(failure)};
}

support::Status<std::string> Updater::verify(const Update& update, std::string_view bytes) const {
  auto comment = minisign::verify(key_, update.signature, bytes);
  if (!comment) return support::Err{std::move(comment).error()};
  // The signed version must be the offered one.
  std::string_view words = *comment;
  const std::string wanted = "version:" + update.version.text();
  while (!words.empty()) {
    const auto end = words.find_first_of(" \t");
    const auto word = words.substr(0, end);
    if (word.starts_with("version:")) {
      auto signed_version = Version::parse(word.substr(8));
      if (signed_version && *signed_version == update.version) return support::Ok{};
    }
    if (end == std::string_view::npos) break;
    words.remove_prefix(end + 1);
  }
  return support::Err{"the signed version is not " + update.version.text()};
}

boost::asio::awaitable<support::Result<std::string, std::string>> Updater::download(const Update& update) const {
  auto address = support::Url::parse(update.url);
  if (!address) co_return support::Err{"the update's address does not read: " + update.url};
  if (auto allowed = transport_allowed(*address); !allowed) co_return support::Err{"the update's " + allowed.error()};
  support::http::Request request;
  request.url = update.url;
  request.timeout = settings_.download_timeout;
  request.max_body = bundle_limit;
  auto answer = co_await client_->send(std::move(request));
  if (!answer) co_return support::Err{std::move(answer.error().text)};
  if (!is_2xx(answer->status)) co_return support::Err{"the download answered " + answer->status_line()};
  if (auto verified = verify(update, answer->body); !verified) co_return support::Err{std::move(verified).error()};
  co_return std::move(answer->body);
}

namespace {

// The folder of an unpacked update that holds the bundle: its top, or the one folder at its top
// when that holds the marker.
fs::path bundle_root(const fs::path& fresh) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(fresh / marker_path, ec))) return fresh;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(fresh, ec)) entries.push_back(e.path());
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries.front(), ec)) &&
      fs::exists(fs::symlink_status(entries.front() / marker_path, ec)))
    return entries.front();
  return fresh;
}

// What an unpacked update must be before it takes the installed bundle's place: a bundle of the
// same product, of the offered version, holding exactly what its marker lists (so that the next
// update can judge it), with a program that can run.
support::Result<Install, std::string> check_unpacked(const fs::path& root, std::string_view identifier,
                                                     const Version& version) {
  struct stat st {};
  if (::lstat((root / program_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return support::Err{std::string("the update holds no bin/larkmoor")};
  if ((st.st_mode & S_IXUSR) == 0) return support::Err{std::string("the update's bin/larkmoor is not executable")};
  auto install = read_install(root, identifier);
  if (!install) return support::Err{"the update is no bundle of this app: " + install.error()};
  if (install->owner != Owner::App) return support::Err{std::string("the update is no bundle of this app: it is a package's")};
  if (!install->version || *install->version != version)
    return support::Err{"the update's marker does not name version " + version.text()};
  if (!install->files) return support::Err{std::string("the update's marker does not list its files")};
  if (auto listed = holds_only(root, *install->files, Missing::Refused); !listed)
    return support::Err{"the update is not what its marker lists: " + listed.error()};
  if (auto inside = links_stay_inside(root); !inside) return support::Err{std::move(inside).error()};
  return install;
}

}  // namespace

support::Status<std::string> Updater::install(const Update& update, std::string_view bytes) const {
  if (auto verified = verify(update, bytes); !verified) return verified;
  std::error_code ec;
  const fs::path bundle = fs::canonical(settings_.bundle, ec);
  if (ec) return support::Err{"the installed bundle is not there: " + settings_.bundle.string()};
  // Another instance of the app may be installing into the same folder: one at a time, each
  // judging the folder as the one before left it.
  auto held = lock_folder(bundle, Wait::Yes);
  if (!held) return support::Err{std::move(held).error()};
  auto installed = read_install(bundle, settings_.identifier);
  if (!installed) return support::Err{"the app's folder is no bundle of its own: " + installed.error()};
  if (auto ok = replaceable(*installed); !ok) return ok;
  if (update.version <= *installed->version)
    return support::Err{"the app's folder already holds version " + installed->version->text()};

  // The new bundle is unpacked beside the old one, so that the swap is a rename on one file system.
  auto work = make_work_folder(bundle);
  if (!work) return support::Err{std::move(work).error()};
  const auto fail = [&work](std::string failure) -> support::Status<std::string> {
    std::error_code ignored;
    fs::remove_all(*work, ignored);
    return support::Err{std::move(failure)};
  };
  const fs::path fresh = *work / "new";
  if (::mkdir(fresh.c_str(), 0700) != 0) return fail(errno_text("no folder for the update"));
  if (auto unpacked = unpack(bytes, fresh); !unpacked) return fail(std::move(unpacked).error());
  auto usable = check_unpacked(bundle_root(fresh), settings_.identifier, update.version);
  if (!usable) return fail(std::move(usable).error());
  return swap_in(*installed, *usable, *work);
}

support::Result<Updater, std::string> Facility::updater() {
  auto text = minisign::decode_base64(settings_.pubkey);
  if (!text) return support::Err{std::string("the update's public key is not Base64")};
  auto key = minisign::PublicKey::parse(*text);
  if (!key) return support::Err{std::move(key).error()};
  Settings settings = settings_;
  if (settings.bundle.empty()) {
    auto install = running_install(settings.identifier);
    if (!install) return support::Err{std::move(install).error()};
    settings.bundle = std::move(install->folder);
  }
  // Judged at every check, before anything is downloaded: the folder may have changed since the
  // app started, and a download that could not be installed is wasted.
  std::error_code ec;
  const auto folder = fs::canonical(settings.bundle, ec);
  if (ec) return support::Err{"the installed bundle is not there: " + settings.bundle.string()};
  auto installed = read_install(folder, settings.identifier);
  if (!installed) return support::Err{"the app's folder is no bundle of its own: " + installed.error()};
  if (auto ok = replaceable(*installed); !ok) return support::Err{std::move(ok).error()};
  std::lock_guard lock(mutex_);
  if (!client_) {
    auto client = support::http::Client::create(settings.http);
    if (!client) return support::Err{"the update's HTTP client did not start: " + client.error()};
    client_ = std::move(*client);
  }
  return Updater(std::move(settings), *key, client_, std::move(installed->version));
}

}  // namespace shell::updater
