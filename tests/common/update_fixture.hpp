#pragma once
// What the update tests need from outside the program: a minisign key pair made with OpenSSL and
// signatures built byte for byte as minisign writes them, .tar.gz bundles written with libarchive,
// and a feed host over real HTTP on 127.0.0.1 that records what it was asked.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "support/http_server.hpp"
#include "support/runtime.hpp"

namespace update_fixture {

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_blake2b512(), nullptr);
  return digest;
}

// A minisign key pair: an Ed25519 key and a random 8-byte key id.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    EXPECT_TRUE(key_);
    RAND_bytes(reinterpret_cast<unsigned char*>(id_.data()), static_cast<int>(id_.size()));
  }
  // The same key id with another key: a forgery that names the trusted key.
  Signer(const Signer& other, std::string_view) : Signer() { id_ = other.id_; }

  std::string raw_public() const {
    std::string pub(32, '\0');
    std::size_t length = pub.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pub.data()), &length);
    return pub;
  }
  // The public key file's two lines.
  std::string public_text() const {
    return "untrusted comment: minisign public key\n" + base64("Ed" + id_ + raw_public()) + "\n";
  }
  // The form the update section carries: Base64 of the two lines.
  std::string pubkey() const { return base64(public_text()); }

  std::string raw_sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    std::size_t length = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }

  // The .minisig file's text; prehashed "ED" or legacy "Ed".
  std::string sign(std::string_view data, const std::string& trusted_comment, bool prehashed = true) const {
    const std::string sig = raw_sign(prehashed ? blake2b512(data) : std::string(data));
    return "untrusted comment: signature from minisign secret key\n" + base64((prehashed ? "ED" : "Ed") + id_ + sig) +
           "\ntrusted comment: " + trusted_comment + "\n" + base64(raw_sign(sig + trusted_comment)) + "\n";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string id_ = std::string(8, '\0');
};

struct Entry {
  std::string name;
  std::string content;  // regular files
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo } kind = Kind::File;
  std::string link;     // the link's target
  unsigned mode = 0644;
};

// A libarchive writer of `format`, gzip-compressed, into `out`.
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;
inline Writer gzip_writer(std::string& out, int (*format)(archive*)) {
  Writer a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  format(a.get());
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  return a;
}

// A .tar.gz holding the entries, names and link targets exactly as given.
inline std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  auto a = gzip_writer(out, archive_write_set_format_pax_restricted);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case Entry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case Entry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case Entry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a.get(), entry);
    if (e.kind == Entry::Kind::File) archive_write_data(a.get(), e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a.get());
  return out;
}

// The bytes gzip-compressed, whatever they hold.
inline std::string gzip(std::string_view raw) {
  std::string out;
  auto a = gzip_writer(out, archive_write_set_format_raw);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(raw.size()));
  archive_write_header(a.get(), entry);
  archive_write_data(a.get(), raw.data(), raw.size());
  archive_entry_free(entry);
  archive_write_close(a.get());
  return out;
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 0xf]};
  return out;
}

inline const std::string marker_path = "share/com.larkmoor.desktop/install.json";

// What a marker lists for these entries (named below `top`, "" or a folder name ending in "/"):
// each with the folders above it, the marker itself left out.
inline nlohmann::json listing(const std::vector<Entry>& entries, const std::string& top = "") {
  nlohmann::json files = nlohmann::json::object();
  const auto content_of = [&](const std::string& name) {
    for (const auto& e : entries)
      if (e.name == name) return e.content;
    return std::string();
  };
  for (const auto& e : entries) {
    const auto name = e.name.substr(top.size());
    if (name == marker_path) continue;
    for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      files[name.substr(0, slash)] = {{"type", "folder"}};
    switch (e.kind) {
      case Entry::Kind::Folder: files[name] = {{"type", "folder"}}; break;
      case Entry::Kind::Symlink: files[name] = {{"type", "link"}, {"target", e.link}}; break;
      case Entry::Kind::File:
      case Entry::Kind::Hardlink: {
        const auto content = e.kind == Entry::Kind::File ? e.content : content_of(e.link);
        files[name] = {{"type", "file"}, {"size", content.size()}, {"sha256", sha256_hex(content)}};
        break;
      }
      case Entry::Kind::Fifo: break;
    }
  }
  return files;
}

// The install marker's text; `files` null for a marker that lists nothing.
inline std::string marker(const std::string& install = "bundle", const std::string& identifier = "com.larkmoor.desktop",
                          const std::string& version = "0.1.0", const nlohmann::json& files = nlohmann::json::object()) {
  nlohmann::json text{{"identifier", identifier}, {"install", install}, {"version", version}};
  if (!files.is_null()) text["files"] = files;
  return text.dump();
}

// The entries with a marker of `version` that lists them, as an install lays out a bundle.
inline std::vector<Entry> with_marker(std::vector<Entry> entries, const std::string& version, const std::string& top = "") {
  auto files = listing(entries, top);
  entries.push_back({top + marker_path, marker("bundle", "com.larkmoor.desktop", version, files)});
  return entries;
}

// The entries of a bundle of the given version: bin/larkmoor, resources/, the `extra` entries and
// the marker, under `top` ("" or a folder name ending in "/").
inline std::vector<Entry> bundle_entries(const std::string& version, const std::string& top = "",
                                         std::vector<Entry> extra = {}) {
  std::vector<Entry> entries{{top + "bin", "", Entry::Kind::Folder, "", 0755},
                             {top + "bin/larkmoor", "#!/bin/sh\necho " + version + "\n", Entry::Kind::File, "", 0755},
                             {top + "resources", "", Entry::Kind::Folder, "", 0755},
                             {top + "resources/version.txt", version, Entry::Kind::File}};
  for (auto& e : extra) {
    e.name = top + e.name;
    entries.push_back(std::move(e));
  }
  return with_marker(std::move(entries), version, top);
}
inline std::string bundle(const std::string& version) { return tar_gz(bundle_entries(version)); }

// Writes the files, folders and links in `folder`.
inline void lay_out(const std::filesystem::path& folder, const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    const auto path = folder / e.name;
    std::filesystem::create_directories(path.parent_path());
    switch (e.kind) {
      case Entry::Kind::Folder: std::filesystem::create_directories(path); break;
      case Entry::Kind::Symlink: std::filesystem::create_symlink(e.link, path); break;
      default: std::ofstream(path, std::ios::binary) << e.content; break;
    }
  }
}

// An installed bundle of version 0.1.0 in `folder`: a program, a resource, the `extra` entries and
// the marker listing them (`install` "" for none).
inline void install_bundle(const std::filesystem::path& folder, const std::string& install = "bundle",
                           std::vector<Entry> extra = {}) {
  std::vector<Entry> entries{{"bin/larkmoor", "old program"}, {"resources/version.txt", "0.1.0"}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  lay_out(folder, entries);
  if (!install.empty()) lay_out(folder, {{marker_path, marker(install, "com.larkmoor.desktop", "0.1.0", listing(entries))}});
}

// The update feed and the bundles on 127.0.0.1 over real HTTP. Paths answer what was put there
// (404 otherwise); every request is counted by path.
class FeedHost {
 public:
  FeedHost() : runtime_(2) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(runtime_.context(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    auto router = std::make_shared<support::server::Router>();
    for (const auto* path : {"/feeds/desktop/latest.json", "/bundle.tar.gz"}) {
      router->get(path, [this, path = std::string(path)](const support::server::Request&)
                            -> asio::awaitable<support::server::Response> {
        std::lock_guard lock(mutex_);
        ++asked_[path];
        auto it = answers_.find(path);
        if (it == answers_.end()) co_return support::server::Response::empty(404);
        support::server::Response r;
        r.status = it->second.first;
        r.body = it->second.second;
        co_return r;
      });
    }
    done_ = asio::co_spawn(strand_, support::server::serve(std::move(acceptor), router),
                           asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
  }
  ~FeedHost() {
    // The signal is not thread-safe: it is emitted on the serving coroutine's strand.
    boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    done_.wait();
  }
  FeedHost(const FeedHost&) = delete;
  FeedHost& operator=(const FeedHost&) = delete;

  void put(const std::string& path, std::string body, unsigned status = 200) {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, std::move(body)};
  }
  int asked(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = asked_.find(path);
    return it == asked_.end() ? 0 : it->second;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string feed_url() const { return origin() + "/feeds/desktop/latest.json"; }
  std::string bundle_url() const { return origin() + "/bundle.tar.gz"; }

  // Publishes `version` with the bytes signed by `signer` (trusted comment naming the version
  // unless one is given).
  void publish(const std::string& version, const std::string& bytes, const Signer& signer,
               std::optional<std::string> trusted_comment = std::nullopt, const std::string& platform = "linux-x86_64") {
    const auto comment = trusted_comment.value_or("timestamp:1765000000 file:larkmoor.tar.gz version:" + version);
    nlohmann::json feed = {{"version", version},
                           {"notes", "fixes"},
                           {"platforms", {{platform, {{"url", bundle_url()}, {"signature", base64(signer.sign(bytes, comment))}}}}}};
    put("/feeds/desktop/latest.json", feed.dump());
    put("/bundle.tar.gz", bytes);
  }

 private:
  support::Runtime runtime_;
  boost::asio::strand<boost::asio::any_io_executor> strand_{runtime_.executor()};
  boost::asio::cancellation_signal stop_;
  unsigned short port_ = 0;
  std::future<boost::system::error_code> done_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<unsigned, std::string>> answers_;
  std::map<std::string, int> asked_;
};

}  // namespace update_fixture
