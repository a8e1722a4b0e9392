#pragma once
// The install folder that an update replaces: its marker, what it may hold, how an update takes
// its place, and the repair of an install that was cut short.
//
// An install is marked by the file `marker_path`, whose JSON names the product, who updates the
// folder, the version and everything the install laid out besides the marker:
//   {"identifier": "com.larkmoor.desktop", "install": "bundle", "version": "0.1.0",
//    "files": {"bin": {"type": "folder"},
//              "bin/larkmoor": {"type": "file", "size": 123, "sha256": "<lower-case hex>"},
//              "lib/libx.so.1": {"type": "link", "target": "libx.so.1.2"}, ...}}
// "install" is "bundle" for a folder that an install made for this program alone (the app updates
// it) and "package" where a package manager owns the files (the package manager updates them).
//
// A bundle is replaced only while it holds nothing but what its marker lists (a listed entry may
// be missing, none may differ), judged again at every update: whatever the person or another
// program put there since is never deleted.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/config.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"

namespace shell::updater {

inline constexpr std::string_view marker_path = "share/com.larkmoor.desktop/install.json";
inline constexpr std::string_view program_path = "bin/larkmoor";
// The largest marker read; a bundle's lists a few dozen entries.
inline constexpr std::size_t marker_limit = 4 * 1'048'576;

// Who replaces an install's files.
enum class Owner { App, PackageManager };

// One entry that an install laid out.
struct Laid {
  enum class Kind { Folder, File, Link };
  Kind kind = Kind::File;
  std::uint64_t size = 0;  // a file's
  std::string sha256;      // a file's
  std::string target;      // a link's
};
// What an install laid out, by path relative to its folder ("bin/larkmoor").
using Listing = std::map<std::string, Laid>;

// An install of this product: its folder (a real path), who updates it, and what its marker says.
struct Install {
  std::filesystem::path folder;
  Owner owner = Owner::App;
  std::optional<Version> version;
  std::optional<Listing> files;  // none: a marker that lists nothing
};

// Reads the marker in `folder`: the install it describes, or why the folder is no install of the
// product named `identifier`.
support::Result<Install, std::string> read_install(const std::filesystem::path& folder, std::string_view identifier);
// The install holding the program at `program` as bin/<name>, found from the program's real path.
support::Result<Install, std::string> install_of(const std::filesystem::path& program, std::string_view identifier);
// The install of the running program.
support::Result<Install, std::string> running_install(std::string_view identifier);

enum class Missing { Allowed, Refused };
// Whether `folder` holds nothing but what `files` lists, the marker and the folders above it. The
// error names the first entry, in name order, that is not listed or differs from its listing;
// with Missing::Refused, also the first listed entry that is not there.
support::Status<std::string> holds_only(const std::filesystem::path& folder, const Listing& files, Missing missing);

// Whether an update may replace `install` now: a bundle whose marker names its version and lists
// its files, holding nothing else, in a place where this user may replace it.
support::Status<std::string> replaceable(const Install& install);

// An exclusive lock on an install folder, held by an install while it replaces the folder and by
// the repair at start-up, so that neither removes what the other is working on. Another instance
// of the app installing into the same folder waits for it. Released when destroyed.
class FolderLock {
 public:
  explicit FolderLock(support::Fd fd) : fd_(std::move(fd)) {}

 private:
  support::Fd fd_;
};
enum class Wait { Yes, No };
// The lock on the folder now at `folder`; nothing when it is held elsewhere and `wait` is No.
support::Result<std::optional<FolderLock>, std::string> lock_folder(const std::filesystem::path& folder, Wait wait);

// A fresh, private work folder for one install beside `bundle` (".<name>.update-XXXXXX"), on the
// same file system, so that the bundle can be swapped in by rename.
support::Result<std::filesystem::path, std::string> make_work_folder(const std::filesystem::path& bundle);

// Puts the bundle `fresh` (unpacked inside `work`) in the place of `installed`, then removes
// `work`. One atomic exchange of the two folders where the file system has it; elsewhere the new
// bundle's entries are moved in one by one (each rename replacing one entry, so that the folder
// always holds a program that starts), after a journal in `work` that lets the repair at the next
// start finish the move when it is cut short. The caller holds the bundle's lock.
support::Status<std::string> swap_in(const Install& installed, const Install& fresh, const std::filesystem::path& work);

// What the repair at start-up did.
struct Tidied {
  std::vector<std::filesystem::path> removed;  // work folders of installs cut short
  std::vector<std::string> completed;          // versions whose cut-short swap was finished
  std::vector<std::string> failures;
};
// Removes the work folders that installs cut short left beside `bundle` and finishes a swap that
// was cut short after its journal was written. Touches only work folders of this user named as
// `make_work_folder` names them, and nothing while another process holds the bundle's lock.
Tidied tidy(const std::filesystem::path& bundle);

}  // namespace shell::updater
