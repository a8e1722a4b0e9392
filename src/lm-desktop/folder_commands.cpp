/*
 * Implements the folders view's commands: listing every project of every workspace with its bound
 * folder, binding a folder chosen in the picker, and removing a binding. cell_get fetches one of
 * two organization lists with the session token, and read_named decodes it into Named entries.
 * Each command first reads the current origin, then checks for the bindings, and turns any
 * NotBound into a rejection through refuse. folders calls cell_get once for the workspaces, then
 * once per workspace.
 */
#include "lm_desktop/folder_commands.hpp"

#include "lm_desktop/window_sign_in.hpp"

#include <filesystem>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lm_desktop/desktop.hpp"
#include "lm_local/cell.hpp"
#include "lm_local/folders.hpp"
#include "support/json.hpp"

namespace lm_desktop::agent {

namespace {

namespace asio = boost::asio;
using support::asio::awaitable;

// The refusal's JSON from into() becomes the error side of the command's answer.
shell::Answer refuse(NotBound refusal) { return support::Err(shell::Rejection(refusal.into())); }

NotBound signed_out() { return NotBound{"signed-out", std::nullopt}; }
NotBound unreachable(std::string detail) { return NotBound{"unreachable", std::move(detail)}; }

// Without the local services there are no bindings to read or change.
NotBound no_bindings() { return unreachable("the project folders are not available"); }

// A path as text, each invalid UTF-8 sequence as U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  // Dumping with the replace handler writes each invalid UTF-8 sequence as U+FFFD inside a JSON
  // string, and parsing that text back gives the unquoted string.
  const auto replaced = shell::Json(path.native()).dump(-1, ' ', false, shell::Json::error_handler_t::replace);
  return shell::Json::parse(replaced).get<std::string>();
}

}  // namespace

shell::Json NotBound::into() const {
  // Keys in alphabetical order.
  shell::Json out = shell::Json::object();
  out["detail"] = detail ? shell::Json(*detail) : shell::Json(nullptr);
  out["reason"] = reason;
  return out;
}

support::Result<std::vector<Named>, std::string> read_named(std::string_view body) {
  auto parsed = support::json::parse(body);
  if (!parsed) return support::Err(parsed.error());
  std::vector<Named> list;
  // The callback runs on each array element, and each element must carry both "id" and "name"; a
  // failure it returns becomes read's error.
  auto read = support::json::read_array(*parsed, [&](const support::json::Value& v) -> support::Status<std::string> {
    Named named;
    const support::json::Member members[] = {
        {"id", support::json::Member::Presence::Required,
         [&](const support::json::Value& x) { return support::json::read_string(x, named.id); }},
        {"name", support::json::Member::Presence::Required,
         [&](const support::json::Value& x) { return support::json::read_string(x, named.name); }},
    };
    if (auto ok = support::json::read_record(v, "Named", members); !ok) return ok;
    list.push_back(std::move(named));
    return support::Ok{};
  });
  if (!read) return support::Err(read.error());
  return list;
}


awaitable<support::Result<std::vector<Named>, NotBound>> cell_get(std::shared_ptr<Desktop> desktop, support::Url origin,
                                                                  std::string path) {
  auto token = co_await session_token(desktop);
  if (!token) co_return support::Err(signed_out());
  // The cell address is checked before any request, and its error text is reported as unreachable.
  if (auto address = lm_local::cell::at(origin, path); !address) {
    co_return support::Err(unreachable(std::string(support::text(address.error()))));
  }

  // The two lists the organization gives: its workspaces, and the projects of one workspace,
  // whose identifier the cell request writes as one path segment.
  constexpr std::string_view listing = "/api/workspaces";
  constexpr std::string_view prefix = "/api/workspaces/";
  constexpr std::string_view suffix = "/projects";
  // A path matching neither list keeps this error, so it is refused as unreachable without a
  // request.
  lm_local::cell::Answer answer = support::Err(support::http::Error{support::http::Error::Kind::Other, "no such list: " + path});
  if (path == listing) {
    answer = co_await lm_local::cell::workspaces(*desktop->client, origin, *token);
  } else if (path.size() >= prefix.size() + suffix.size() && path.starts_with(prefix) && path.ends_with(suffix)) {
    // For "/api/workspaces/w1/projects" (27 bytes), this takes 27 − 16 − 9 = 2 bytes from offset
    // 16, giving "w1".
    const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    answer = co_await lm_local::cell::projects(*desktop->client, origin, *token, id);
  }
  if (!answer) co_return support::Err(unreachable(answer.error().text));
  // A 401 is checked before the general 4xx/5xx range, so an expired session reads as signed-out
  // rather than unreachable.
  if (answer->status == 401) co_return support::Err(signed_out());
  if (answer->status >= 400 && answer->status <= 599) {
    co_return support::Err(unreachable("the organization refused the request: " + answer->status_line()));
  }
  auto list = read_named(answer->body);
  if (!list) co_return support::Err(unreachable("the organization's answer could not be decoded: " + list.error()));
  co_return *std::move(list);
}

awaitable<shell::Answer> folders(std::shared_ptr<Desktop> desktop, lm_local::Folders* bindings) {
  const auto origin = desktop->origin();
  if (!origin) co_return refuse(signed_out());
  if (!bindings) co_return refuse(no_bindings());
  // The bindings are read once, before any request; a change made while the lists load is not seen
  // in these rows.
  const auto bound = bindings->of(origin->href());

  auto workspaces = co_await cell_get(desktop, *origin, "/api/workspaces");
  if (!workspaces) co_return refuse(workspaces.error());

  shell::Json rows = shell::Json::array();
  for (const auto& workspace : *workspaces) {
    auto projects = co_await cell_get(desktop, *origin, "/api/workspaces/" + workspace.id + "/projects");
    // A failure for any one workspace refuses the whole listing, and rows already built are
    // dropped.
    if (!projects) co_return refuse(projects.error());
    for (const auto& project : *projects) {
      shell::Json folder = nullptr;
      // The first binding for the project wins, and a project with none keeps a null folder.
      for (const auto& b : bound) {
        if (b.project == project.id) {
          folder = path_text(b.path);
          break;
        }
      }
      rows.push_back(shell::Json{{"project", project.id}, {"name", project.name}, {"workspace", workspace.name},
                                 {"folder", std::move(folder)}});
    }
  }
  co_return rows;
}

awaitable<shell::Answer> bind_folder(std::shared_ptr<Desktop> desktop, lm_local::Folders* bindings, std::string project,
                                     std::string name) {
  // The binding is made for the organization of this moment, whatever happens while the picker is open.
  const auto origin = desktop->origin();
  if (!origin) co_return refuse(signed_out());
  if (!bindings) co_return refuse(no_bindings());
  // Copying the shared pointer keeps the shell alive while the picker is open.
  auto app = desktop->app;
  if (!app) co_return refuse(unreachable("the window shell is gone"));

  shell::FolderPick pick;
  pick.title = "Folder for " + name;
  // The coroutine suspends until the shell calls done with the chosen path, or with nothing.
  auto chosen = co_await support::from_callback<std::optional<std::filesystem::path>>(
      [&](std::function<void(std::optional<std::filesystem::path>)> done) {
        app->pick_folder(std::move(pick), std::move(done));
      });
  // A cancelled pick or an empty path makes no binding and answers null.
  if (!chosen || chosen->empty()) co_return shell::Json(nullptr);

  auto bound = bindings->bind(origin->href(), project, name, *chosen);
  // A binding that was made has been written, so its path is UTF-8 text.
  if (bound) co_return lm_local::folders::as_json(*bound);
  const auto& error = bound.error();
  if (std::holds_alternative<lm_local::FolderError::NotAFolder>(error.value)) {
    // The chosen path goes through path_text because a path that failed to bind may not be valid
    // UTF-8.
    co_return refuse(NotBound{"not-a-folder", path_text(*chosen)});
  }
  if (const auto* taken = std::get_if<lm_local::FolderError::Taken>(&error.value)) {
    co_return refuse(NotBound{"taken", taken->name});
  }
  // Any other binding error is reported as unreachable with its own text.
  co_return refuse(unreachable(error.text()));
}

shell::Answer unbind_folder(const Desktop& desktop, lm_local::Folders* bindings, const std::string& project) {
  const auto origin = desktop.origin();
  if (!origin) return refuse(signed_out());
  if (!bindings) return refuse(no_bindings());
  // The unbind runs synchronously, and a failure is reported as unreachable; on success the answer
  // is null.
  if (auto removed = bindings->unbind(origin->href(), project); !removed) return refuse(unreachable(removed.error().text()));
  return shell::Json(nullptr);
}

}  // namespace lm_desktop::agent
