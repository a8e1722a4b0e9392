/*
 * Keeps the folder bindings in memory behind a mutex and mirrors them to a JSON file. open reads
 * the file once, and any flaw in it gives an empty list. bind and unbind change the list under the
 * lock and then rewrite the whole file through save, which builds the text with written_form.
 * Folders are compared by their canonical path from real_path, component by component through
 * same_path. This way bind, bound_at and the stored paths agree on what counts as the same folder.
 */
#include "lm_local/folders.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace lm_local {
namespace fs = std::filesystem;

namespace {

// Turns a path's raw bytes into displayable text through a lossy UTF-8 conversion, for error
// messages.
std::string shown(const fs::path& path) { return support::utf8::lossy(path.native()); }

// The components of a path as written: a root, then the names, skipping empty and "." ones.
std::vector<std::string_view> components(const std::string& p) {
  std::vector<std::string_view> out;
  std::string_view rest(p);
  // A leading "/" becomes a root component of its own, so "/a" and "a" never compare equal.
  if (!rest.empty() && rest.front() == '/') out.emplace_back("/");
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // For example, "/a//b/./" gives "/", "a", "b"; ".." is kept as written because nothing here
    // resolves it.
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// The real absolute path, links resolved; none when nothing is there. The system reads a path up
// to its first zero byte, so a path holding one would be taken for a shorter one: it names
// nothing.
std::optional<fs::path> real_path(const fs::path& folder) {
  if (folder.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // canonical fails when the path or any part of it does not exist, which is how a missing folder
  // becomes nullopt.
  fs::path out = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return out;
}

std::vector<Binding> read_file(const fs::path& path) {
  auto bytes = support::files::read_all(path, folders::size_limit);
  if (!bytes) return {};
  auto value = support::json::parse(*bytes);
  if (!value || !value->is_array()) return {};
  std::vector<Binding> list;
  list.reserve(value->size());
  for (const auto& element : *value) {
    Binding b;
    std::string path_text;
    using Presence = support::json::Member::Presence;
    const std::array<support::json::Member, 4> members{{
        {"origin", Presence::Required, [&](const auto& v) { return support::json::read_string(v, b.origin); }},
        {"project", Presence::Required, [&](const auto& v) { return support::json::read_string(v, b.project); }},
        {"name", Presence::Required, [&](const auto& v) { return support::json::read_string(v, b.name); }},
        {"path", Presence::Required, [&](const auto& v) { return support::json::read_string(v, path_text); }},
    }};
    // One bad element spoils the whole file: a partial list could hand out a folder that the
    // person unbound.
    if (!support::json::read_record(element, "Binding", members)) return {};
    // Stored paths are taken as written; they are not canonicalised again on reading.
    b.path = fs::path(std::move(path_text));
    list.push_back(std::move(b));
  }
  return list;
}

}  // namespace

std::string FolderError::text() const {
  struct Visitor {
    std::string operator()(const NotAFolder& e) const { return shown(e.folder) + " is not a folder"; }
    std::string operator()(const Taken& e) const { return shown(e.folder) + " is already bound to " + e.name; }
    std::string operator()(const Io& e) const { return e.error; }
  };
  return std::visit(Visitor{}, value);
}

namespace folders {

support::json::Ordered as_json(const Binding& binding) {
  support::json::Ordered object = support::json::Ordered::object();
  object["origin"] = binding.origin;
  object["project"] = binding.project;
  object["name"] = binding.name;
  object["path"] = binding.path.native();
  return object;
}

support::Result<std::string, std::string> written_form(const std::vector<Binding>& list) {
  support::json::Ordered array = support::json::Ordered::array();
  for (const auto& b : list) {
    // A bad path is reported with its own message before the other three texts are checked; in
    // either case nothing is written.
    if (!support::utf8::valid(b.path.native())) return support::Err(std::string("path contains invalid UTF-8 characters"));
    // The other texts reach us from JSON or from our own callers; a JSON writer cannot hold
    // anything but UTF-8, so refuse rather than throw.
    if (!support::utf8::valid(b.origin) || !support::utf8::valid(b.project) || !support::utf8::valid(b.name))
      return support::Err(std::string("binding contains invalid UTF-8 characters"));
    array.push_back(as_json(b));
  }
  return support::json::write_pretty(array);
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

}  // namespace folders

Folders Folders::open(fs::path path) {
  support::files::remove_leftovers(path);
  auto list = read_file(path);
  return Folders(std::move(path), std::move(list));
}

std::vector<Binding> Folders::of(const std::string& origin) const {
  std::lock_guard lock(mutex_);
  std::vector<Binding> out;
  for (const auto& b : bindings_)
    if (b.origin == origin) out.push_back(b);
  return out;
}

support::Result<Binding, FolderError> Folders::bind(const std::string& origin, const std::string& project,
                                                    const std::string& name, const fs::path& folder) {
  // Canonicalising first resolves links and relative parts, so the stored path and every later
  // comparison use one spelling per folder.
  const auto real = real_path(folder);
  if (!real) return support::Err(FolderError{FolderError::NotAFolder{folder}});
  std::error_code ec;
  // An error from is_directory counts the same as a non-folder.
  if (!fs::is_directory(*real, ec) || ec) return support::Err(FolderError{FolderError::NotAFolder{folder}});

  std::lock_guard lock(mutex_);
  for (const auto& b : bindings_) {
    // The same folder may be bound again by the same origin and project, which replaces its name.
    // If any other pair holds it, including another project of the same origin, it is Taken.
    if (folders::same_path(b.path, *real) && (b.origin != origin || b.project != project))
      return support::Err(FolderError{FolderError::Taken{*real, b.name}});
  }
  // Removing the pair's earlier bindings before appending leaves exactly one binding for it, at
  // the end of the list.
  std::erase_if(bindings_, [&](const Binding& b) { return b.origin == origin && b.project == project; });
  Binding made{origin, project, name, *real};
  bindings_.push_back(made);
  // A failed save keeps the change in memory: the next successful one writes it.
  if (auto saved = save(bindings_); !saved) return support::Err(FolderError{FolderError::Io{saved.error()}});
  return made;
}

support::Status<FolderError> Folders::unbind(const std::string& origin, const std::string& project) {
  std::lock_guard lock(mutex_);
  std::erase_if(bindings_, [&](const Binding& b) { return b.origin == origin && b.project == project; });
  if (auto saved = save(bindings_); !saved) return support::Err(FolderError{FolderError::Io{saved.error()}});
  return support::Ok{};
}

std::optional<Binding> Folders::bound_at(const std::string& origin, const fs::path& folder) const {
  // A folder that no longer exists can have no binding here, even if one is stored for its old
  // path.
  const auto real = real_path(folder);
  if (!real) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& b : bindings_)
    if (b.origin == origin && folders::same_path(b.path, *real)) return b;
  return std::nullopt;
}

support::Status<std::string> Folders::save(const std::vector<Binding>& list) const {
  // The file's folder is created first; a failure there is returned unchanged and nothing is
  // written.
  if (path_.has_parent_path()) {
    if (auto made = support::files::create_folders(path_.parent_path()); !made) return made;
  }
  auto form = folders::written_form(list);
  if (!form) return support::Err(std::move(form).error());
  return support::files::save(path_, *form, folders::size_limit);
}

}  // namespace lm_local
