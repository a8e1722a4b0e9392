#pragma once
// Which folder on this computer belongs to which project of which organization, kept in
// folders.json. The list in memory is the truth while the program runs; the file is its copy,
// rewritten whole on every change.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace lm_local {

struct Binding {
  std::string origin;   // the organization origin's text, with its final "/"
  std::string project;  // the organization's identifier of the project
  std::string name;     // the project's name when the folder was bound
  std::filesystem::path path;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct FolderError {
  struct NotAFolder {
    std::filesystem::path folder;  // as the caller passed it
  };
  struct Taken {
    std::filesystem::path folder;  // canonical
    std::string name;              // of the binding that holds the folder
  };
  struct Io {
    std::string error;
  };
  std::variant<NotAFolder, Taken, Io> value;

  // "{} is not a folder", "{} is already bound to {}", or the input or output error's text.
  std::string text() const;
};

class Folders {
 public:
  // Reads the file at `path`; a file that is missing, not a regular file, larger than
  // folders::size_limit or not entirely valid gives an empty list. Temporary files that a save
  // killed halfway left beside it are removed first.
  static Folders open(std::filesystem::path path);

  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

  // Copies of the organization's bindings, in list order.
  std::vector<Binding> of(const std::string& origin) const;
  // Shows each of the organization's bindings, in list order, to `see`, without copying them; the
  // list is locked meanwhile, so `see` must be quick and must not call back into Folders.
  template <typename F>
  void each_of(std::string_view origin, F&& see) const {
    std::lock_guard lock(mutex_);
    for (const auto& b : bindings_)
      if (b.origin == origin) see(b);
  }

  // Binds the folder (canonicalised) to the project, replacing the project's earlier binding.
  support::Result<Binding, FolderError> bind(const std::string& origin, const std::string& project,
                                             const std::string& name, const std::filesystem::path& folder);

  // Removes the project's bindings; the file is written even when there was none.
  support::Status<FolderError> unbind(const std::string& origin, const std::string& project);

  // The organization's binding of exactly this folder (not of a folder around it).
  std::optional<Binding> bound_at(const std::string& origin, const std::filesystem::path& folder) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  Folders(std::filesystem::path path, std::vector<Binding> bindings)
      : path_(std::move(path)), bindings_(std::move(bindings)) {}

  // Writes the list whole over the file; called with the lock held.
  support::Status<std::string> save(const std::vector<Binding>& list) const;

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::vector<Binding> bindings_;  // guarded by mutex_
};

namespace folders {

// One binding as a JSON object with the keys "origin", "project", "name", "path" in this order,
// as the file, the local API and the folder commands all write it.
support::json::Ordered as_json(const Binding& binding);

// The largest folders.json that is read, far above the few hundred bytes a binding takes (a
// person's thousands of bindings make a few MB). A larger file counts as unreadable, and every
// save fails instead of replacing it.
inline constexpr std::size_t size_limit = 64 * 1024 * 1024;

// The file's written form: two-space indented JSON, keys in record order, no final line feed.
// Fails with "path contains invalid UTF-8 characters" for a path that is not UTF-8.
support::Result<std::string, std::string> written_form(const std::vector<Binding>& list);

// Whether two paths name the same place when written out: component by component, so that a
// trailing "/", a doubled "/" or a "." component make no difference while ".." does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace folders

}  // namespace lm_local
