#include "shell/bundle.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <system_error>

#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace shell::updater {

namespace fs = std::filesystem;
namespace json = support::json;
using support::Fd;

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The journal of a swap done entry by entry, and the folder where the old bundle's entries are
// set aside, both inside the work folder.
constexpr std::string_view journal_name = "swap.json";
constexpr std::string_view aside_name = "old";

// Whether `rel` is one of the folders above the marker ("share", "share/com.larkmoor.desktop").
bool above_marker(std::string_view rel) {
  return marker_path.size() > rel.size() && marker_path.starts_with(rel) && marker_path[rel.size()] == '/';
}

// A path as a marker or a journal may list it: relative and made of plain names.
bool plain_relative(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    const auto end = path.find('/');
    const auto part = path.substr(0, end);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

std::optional<std::string> sha256_of(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const auto n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

// Whether the entry at `path`, of which `st` is the lstat, is what `laid` lists.
bool matches(const fs::path& path, const struct stat& st, const Laid& laid) {
  switch (laid.kind) {
    case Laid::Kind::Folder:
      return S_ISDIR(st.st_mode);
    case Laid::Kind::Link: {
      std::error_code ec;
      const auto target = fs::read_symlink(path, ec);
      return S_ISLNK(st.st_mode) && !ec && target.string() == laid.target;
    }
    case Laid::Kind::File:
      return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == laid.size &&
             sha256_of(path) == laid.sha256;
  }
  return false;
}

// Visits every entry under `folder` in name order, a folder before what it holds, without
// following links. `visit` answers whether to go into a folder, or an error that ends the walk.
using Visit = std::function<support::Result<bool, std::string>(const std::string& rel, const struct stat& st)>;
support::Status<std::string> walk(const fs::path& folder, const std::string& prefix, const Visit& visit) {
  const fs::path here = prefix.empty() ? folder : folder / prefix;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(here, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return support::Err{"cannot list " + here.string() + ": " + ec.message()};
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::lstat((folder / rel).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      return support::Err{errno_text("cannot inspect " + (folder / rel).string())};
    }
    auto descend = visit(rel, st);
    if (!descend) return support::Err{std::move(descend).error()};
    if (*descend && S_ISDIR(st.st_mode)) {
      if (auto inner = walk(folder, rel, visit); !inner) return inner;
    }
  }
  return support::Ok{};
}

std::optional<std::string> text_of(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

support::Result<Listing, std::string> read_listing(const json::Value& files) {
  if (!files.is_object()) return support::Err{std::string("its files are no object")};
  Listing listing;
  for (const auto& [path, entry] : files.items()) {
    const auto refuse = [&path = path] { return support::Err{"its entry " + path + " does not read"}; };
    if (!plain_relative(path) || path == marker_path || !entry.is_object()) return refuse();
    const auto type = text_of(entry, "type");
    Laid laid;
    if (type == "folder") {
      laid.kind = Laid::Kind::Folder;
    } else if (type == "file") {
      laid.kind = Laid::Kind::File;
      const auto size = entry.find("size");
      auto sha256 = text_of(entry, "sha256");
      if (size == entry.end() || !size->is_number_unsigned() || !sha256 || sha256->size() != 64) return refuse();
      laid.size = size->get<std::uint64_t>();
      laid.sha256 = std::move(*sha256);
    } else if (type == "link") {
      laid.kind = Laid::Kind::Link;
      auto target = text_of(entry, "target");
      if (!target || target->empty()) return refuse();
      laid.target = std::move(*target);
    } else {
      return refuse();
    }
    listing.emplace(path, std::move(laid));
  }
  return listing;
}

// Whether this user may replace the folder: rename it in its parent, and move entries in and out
// of every folder in it.
support::Status<std::string> can_replace(const fs::path& folder) {
  const auto refused = [&](const fs::path& where) {
    return support::Err{"this user cannot replace " + folder.string() + ": " + where.string() + ": " + std::strerror(errno)};
  };
  const auto writable = [](const fs::path& where) {
    return ::faccessat(AT_FDCWD, where.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  };
  if (!writable(folder.parent_path())) return refused(folder.parent_path());
  if (!writable(folder)) return refused(folder);
  return walk(folder, "", [&](const std::string& rel, const struct stat& st) -> support::Result<bool, std::string> {
    if (!S_ISDIR(st.st_mode)) return false;
    if (!writable(folder / rel)) return refused(folder / rel);
    return true;
  });
}

// Whether `name` is one a work folder of `bundle` gets: ".<name>.update-" and mkdtemp's six
// characters, or that and ".old", which earlier versions of the app used beside it.
bool work_folder_name(const std::string& name, const fs::path& bundle) {
  const std::string prefix = "." + bundle.filename().string() + ".update-";
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  if (rest.ends_with(".old")) rest.remove_suffix(4);
  return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Moves the new bundle named by the journal in `work` into `bundle`, entry by entry, then sets
// aside what only the old bundle listed, and removes `work`. Each step finds out from the folders
// themselves what is still to do, so that a run cut short is finished by the next. Answers the
// version moved in.
support::Result<std::string, std::string> move_in(const fs::path& bundle, const fs::path& work) {
  auto text = support::files::read_all(work / journal_name, marker_limit);
  if (!text) return support::Err{"the journal of the update does not read: " + text.error()};
  auto journal = json::parse(*text);
  if (!journal || !journal->is_object()) return support::Err{"the journal of the update does not read: " + (work / journal_name).string()};
  const auto root_name = text_of(*journal, "root");
  const auto version = text_of(*journal, "version");
  const auto old = journal->find("old");
  if (!root_name || !plain_relative(*root_name) || !version || old == journal->end() || !old->is_array())
    return support::Err{"the journal of the update does not read: " + (work / journal_name).string()};
  std::vector<std::string> old_only;
  for (const auto& entry : *old) {
    if (!entry.is_string() || !plain_relative(entry.get<std::string>()))
      return support::Err{"the journal of the update does not read: " + (work / journal_name).string()};
    old_only.push_back(entry.get<std::string>());
  }
  const fs::path root = work / *root_name;
  const fs::path aside = work / aside_name;
  const auto failed = [&](const std::string& what) { return support::Err{errno_text("the update could not move " + what)}; };

  // An entry of the old bundle in the way, or listed by it alone, goes into the work folder.
  const auto set_aside = [&](const std::string& rel) -> support::Status<std::string> {
    std::error_code ec;
    fs::create_directories((aside / rel).parent_path(), ec);
    if (::rename((bundle / rel).c_str(), (aside / rel).c_str()) != 0 && errno != ENOENT) return failed(rel);
    return support::Ok{};
  };
  const std::string marker(marker_path);
  auto moved = walk(root, "", [&](const std::string& rel, const struct stat& st) -> support::Result<bool, std::string> {
    if (rel == marker) return false;  // last, once everything it lists is in place
    const fs::path target = bundle / rel;
    struct stat there {};
    const bool exists = ::lstat(target.c_str(), &there) == 0;
    if (S_ISDIR(st.st_mode)) {
      if (exists && S_ISDIR(there.st_mode)) return true;
      if (exists) {
        if (auto done = set_aside(rel); !done) return support::Err{done.error()};
      }
      if (::mkdir(target.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) return failed(rel);
      return true;
    }
    if (exists && S_ISDIR(there.st_mode)) {
      if (auto done = set_aside(rel); !done) return support::Err{done.error()};
    }
    // One rename replaces one file or link whole: the folder never lacks it.
    if (::rename((root / rel).c_str(), target.c_str()) != 0) return failed(rel);
    return false;
  });
  if (!moved) return support::Err{std::move(moved).error()};
  struct stat st {};
  if (::lstat((root / marker).c_str(), &st) == 0) {
    std::error_code ec;
    fs::create_directories((bundle / marker).parent_path(), ec);
    if (::rename((root / marker).c_str(), (bundle / marker).c_str()) != 0) return failed(marker);
  }
  // Files and links first, then the folders, the deepest first, each only once it is empty.
  std::sort(old_only.begin(), old_only.end(), std::greater<>());
  for (const auto& rel : old_only) {
    if (::lstat((bundle / rel).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (auto done = set_aside(rel); !done) return support::Err{done.error()};
  }
  for (const auto& rel : old_only) {
    if (::lstat((bundle / rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir((bundle / rel).c_str());
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  if (ec) return support::Err{"the update's work folder was not removed: " + ec.message()};
  return *version;
}

}  // namespace

support::Result<Install, std::string> read_install(const fs::path& folder, std::string_view identifier) {
  const auto marker = folder / marker_path;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(marker, ec))) return support::Err{"no install marker " + marker.string()};
  auto text = support::files::read_all(marker, marker_limit);
  if (!text) return support::Err{"the install marker does not read: " + text.error()};
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return support::Err{"the install marker does not read: " + marker.string()};
  if (text_of(*parsed, "identifier") != identifier)
    return support::Err{"the install marker names another product: " + marker.string()};
  Install install{folder};
  const auto kind = text_of(*parsed, "install");
  if (kind == "bundle") install.owner = Owner::App;
  else if (kind == "package") install.owner = Owner::PackageManager;
  else return support::Err{"the install marker names no known install: " + marker.string()};
  if (parsed->contains("version")) {
    const auto text_version = text_of(*parsed, "version");
    const auto refuse = support::Err{"the install marker's version does not read: " + marker.string()};
    if (!text_version) return refuse;
    auto version = Version::parse(*text_version);
    if (!version) return refuse;
    install.version = std::move(*version);
  }
  if (const auto files = parsed->find("files"); files != parsed->end()) {
    auto listing = read_listing(*files);
    if (!listing) return support::Err{"the install marker does not read: " + marker.string() + ": " + listing.error()};
    install.files = std::move(*listing);
  }
  return install;
}

support::Result<Install, std::string> install_of(const fs::path& program, std::string_view identifier) {
  std::error_code ec;
  // Resolved once, so that a folder reached through a link is judged, and later swapped, as itself.
  const auto real = fs::canonical(program, ec);
  if (ec) return support::Err{"the program's path is unknown: " + ec.message()};
  const auto bin = real.parent_path();
  if (bin.filename() != "bin") return support::Err{"the program does not run from an install folder: " + real.string()};
  return read_install(bin.parent_path(), identifier);
}

support::Result<Install, std::string> running_install(std::string_view identifier) {
  return install_of("/proc/self/exe", identifier);
}

support::Status<std::string> holds_only(const fs::path& folder, const Listing& files, Missing missing) {
  const std::string marker(marker_path);
  std::set<std::string> seen;
  auto walked = walk(folder, "", [&](const std::string& rel, const struct stat& st) -> support::Result<bool, std::string> {
    if (rel == marker && S_ISREG(st.st_mode)) return false;
    const auto listed = files.find(rel);
    if (listed == files.end()) {
      if (S_ISDIR(st.st_mode) && above_marker(rel)) return true;
      return support::Err{folder.string() + " holds " + rel + ", which the install did not lay out"};
    }
    seen.insert(rel);
    if (!matches(folder / rel, st, listed->second))
      return support::Err{folder.string() + " holds " + rel + ", changed since the install"};
    return listed->second.kind == Laid::Kind::Folder;
  });
  if (!walked) return walked;
  if (missing == Missing::Refused) {
    for (const auto& [rel, laid] : files) {
      if (!seen.contains(rel)) return support::Err{folder.string() + " lacks " + rel + ", which its marker lists"};
    }
  }
  return support::Ok{};
}

support::Status<std::string> replaceable(const Install& install) {
  const auto marker = (install.folder / marker_path).string();
  if (install.owner != Owner::App) return support::Err{"the package manager updates " + install.folder.string()};
  if (!install.version) return support::Err{"the install marker names no version: " + marker};
  if (!install.files) return support::Err{"the install marker does not list what the install laid out: " + marker};
  if (auto only = holds_only(install.folder, *install.files, Missing::Allowed); !only) return only;
  return can_replace(install.folder);
}

support::Result<std::optional<FolderLock>, std::string> lock_folder(const fs::path& folder, Wait wait) {
  // The folder may be swapped away while this waits: the lock counts only when it is on the
  // folder at the path afterwards.
  for (int tries = 0; tries < 100; ++tries) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return support::Err{errno_text("cannot open " + folder.string())};
    int rc = 0;
    do rc = ::flock(fd.get(), LOCK_EX | (wait == Wait::No ? LOCK_NB : 0));
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) return std::optional<FolderLock>{};
    if (rc != 0) return support::Err{errno_text("cannot lock " + folder.string())};
    struct stat held {}, now {};
    if (::fstat(fd.get(), &held) == 0 && ::stat(folder.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
      return std::optional<FolderLock>{FolderLock(std::move(fd))};
  }
  return support::Err{"cannot lock " + folder.string() + ": it keeps being replaced"};
}

support::Result<fs::path, std::string> make_work_folder(const fs::path& bundle) {
  std::string pattern = (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return support::Err{errno_text("no folder for the update")};
  return fs::path(pattern);
}

support::Status<std::string> swap_in(const Install& installed, const Install& fresh, const fs::path& work) {
  const auto& bundle = installed.folder;
  const auto& root = fresh.folder;
  const auto fail = [&](std::string failure) -> support::Status<std::string> {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return support::Err{std::move(failure)};
  };
  struct stat old {};
  if (::lstat(bundle.c_str(), &old) != 0) return fail(errno_text("the installed bundle is not there"));
  // The bundle keeps its folder's mode and owner (the work folder starts private to this user).
  if (::chmod(root.c_str(), old.st_mode & 07777) != 0) return fail(errno_text("the update's folder mode was not set"));
  struct stat now {};
  if (::lstat(root.c_str(), &now) != 0) return fail(errno_text("the update's folder is not there"));
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::lchown(root.c_str(), old.st_uid, old.st_gid) != 0)
    return fail(errno_text("the update's folder owner was not set"));

  if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
    // The work folder now holds the old bundle; what is not removed now goes at the next start.
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return support::Ok{};
  }
  if (errno != EINVAL && errno != ENOSYS) return fail(errno_text("the update could not replace " + bundle.string()));

  // A file system without an atomic exchange: the entries move in one by one, after a journal
  // that names what moves in and what only the old bundle listed.
  json::Value old_only = json::Value::array();
  if (installed.files && fresh.files) {
    for (const auto& [rel, laid] : *installed.files) {
      if (!fresh.files->contains(rel)) old_only.push_back(rel);
    }
  }
  const json::Value journal = {{"root", root.lexically_relative(work).string()},
                               {"version", fresh.version ? fresh.version->text() : std::string()},
                               {"old", std::move(old_only)}};
  if (auto written = support::files::write_atomic(work / journal_name, journal.dump()); !written)
    return fail("the update's journal was not written: " + written.error());
  auto moved = move_in(bundle, work);
  if (!moved) return support::Err{"the update was moved in only in part, and is finished at the next start: " + moved.error()};
  return support::Ok{};
}

Tidied tidy(const fs::path& bundle) {
  Tidied done;
  auto held = lock_folder(bundle, Wait::No);
  if (!held) {
    done.failures.push_back(std::move(held).error());
    return done;
  }
  if (!*held) return done;  // another instance is installing: its work folder is in use
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(bundle.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (work_folder_name(it->path().filename().string(), bundle)) found.push_back(it->path());
  }
  if (ec) done.failures.push_back("cannot list " + bundle.parent_path().string() + ": " + ec.message());
  for (const auto& work : found) {
    struct stat st {};
    if (::lstat(work.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::lstat((work / journal_name).c_str(), &st) == 0) {
      auto moved = move_in(bundle, work);
      if (moved) done.completed.push_back(std::move(*moved));
      else done.failures.push_back(std::move(moved).error());
      continue;
    }
    std::error_code removed;
    fs::remove_all(work, removed);
    if (removed) done.failures.push_back("cannot remove " + work.string() + ": " + removed.message());
    else done.removed.push_back(work);
  }
  return done;
}

}  // namespace shell::updater
