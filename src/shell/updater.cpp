#include "shell/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/json.hpp"

namespace shell::updater {

namespace fs = std::filesystem;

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

// Whether a link at `entry` (inside) pointing to `target` stays inside the folder.
bool link_stays_inside(const std::string& entry, const char* target) {
  if (target == nullptr || target[0] == '\0' || target[0] == '/') return false;
  auto parts = *inside_components(entry);
  if (!parts.empty()) parts.pop_back();  // the link's own name
  std::string_view rest = target;
  while (!rest.empty()) {
    const auto end = rest.find('/');
    const auto part = rest.substr(0, end);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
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
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return support::Err{"the update archive does not read: " + archive_text(in.get())};
  bool any = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return support::Err{"the update archive does not read: " + archive_text(in.get())};
    const char* raw_name = archive_entry_pathname(entry);
    const auto name = inside_name(raw_name);
    if (!name) return support::Err{"the update archive has an entry outside its folder: " + std::string(raw_name ? raw_name : "")};
    if (name->empty()) continue;  // the folder itself ("./")
    if (const char* hard = archive_entry_hardlink(entry)) {
      const auto target = inside_name(hard);
      if (!target || target->empty())
        return support::Err{"the update archive has a link pointing outside its folder: " + *name};
      archive_entry_set_hardlink(entry, (folder / *target).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
          break;
        case AE_IFLNK:
          if (!link_stays_inside(*name, archive_entry_symlink(entry)))
            return support::Err{"the update archive has a link pointing outside its folder: " + *name};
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
    for (;;) {
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return support::Err{"the update archive does not read: " + archive_text(in.get())};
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
  return support::Ok{};
}

support::Result<fs::path, std::string> running_bundle() {
  std::error_code ec;
  const auto program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return support::Err{"the program's path is unknown: " + ec.message()};
  const auto bin = program.parent_path();
  if (bin.filename() != "bin") return support::Err{"the program does not run from an install folder: " + program.string()};
  return bin.parent_path();
}

// ---------------------------------------------------------------------------------------------

Updater::Updater(Settings settings, minisign::PublicKey key, std::shared_ptr<support::http::Client> client)
    : settings_(std::move(settings)), key_(key), client_(std::move(client)) {}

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
  if (*version <= settings_.current) return std::optional<Update>{};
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

support::Status<std::string> Updater::install(const Update& update, std::string_view bytes) const {
  if (auto verified = verify(update, bytes); !verified) return verified;
  const fs::path bundle = settings_.bundle;
  // The new bundle is unpacked beside the old one, so that the swap is a rename on one file system.
  std::string pattern = (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return support::Err{errno_text("no folder for the update")};
  const fs::path fresh = pattern;
  auto discard = [&fresh] {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
  };
  if (auto unpacked = unpack(bytes, fresh); !unpacked) {
    discard();
    return unpacked;
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(fresh / "bin" / "larkmoor", ec))) {
    discard();
    return support::Err{std::string("the update holds no bin/larkmoor")};
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      auto failure = errno_text("the update could not replace " + bundle.string());
      discard();
      return support::Err{std::move(failure)};
    }
    // A file system without an atomic exchange: two renames, the old bundle put back on failure.
    const fs::path old = fresh.string() + ".old";
    if (::rename(bundle.c_str(), old.c_str()) != 0) {
      auto failure = errno_text("the update could not replace " + bundle.string());
      discard();
      return support::Err{std::move(failure)};
    }
    if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
      auto failure = errno_text("the update could not replace " + bundle.string());
      ::rename(old.c_str(), bundle.c_str());
      discard();
      return support::Err{std::move(failure)};
    }
    fs::remove_all(old, ec);
    return support::Ok{};
  }
  discard();  // now holds the old bundle
  return support::Ok{};
}

support::Result<Updater, std::string> Facility::updater() {
  auto text = minisign::decode_base64(settings_.pubkey);
  if (!text) return support::Err{std::string("the update's public key is not Base64")};
  auto key = minisign::PublicKey::parse(*text);
  if (!key) return support::Err{std::move(key).error()};
  Settings settings = settings_;
  if (settings.bundle.empty()) {
    auto bundle = running_bundle();
    if (!bundle) return support::Err{std::move(bundle).error()};
    settings.bundle = std::move(*bundle);
  }
  std::lock_guard lock(mutex_);
  if (!client_) {
    auto client = support::http::Client::create(settings.http);
    if (!client) return support::Err{"the update's HTTP client did not start: " + client.error()};
    client_ = std::move(*client);
  }
  return Updater(std::move(settings), *key, client_);
}

}  // namespace shell::updater
