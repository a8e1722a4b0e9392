// The folder commands against the organization cell fixture over real HTTP, the bindings in a
// real folders.json, and the fake shell's cookies and folder picker.
#include "lm_desktop/folder_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app_fixture.hpp"
#include "common/cell_fixture.hpp"
#include "helpers.hpp"
#include "lm_desktop/commands.hpp"
#include "lm_local/folders.hpp"
#include "support/http_client.hpp"

using namespace testing_helpers;
using lm_desktop::agent::Named;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

namespace {

// The address the first test's calls come from, as if made by the app's own page.
constexpr const char* own_page = "larkmoor://localhost/index.html";
// The session token, shared by the cell fixture's session and the main window's cookie; the
// listing must send it back as a bearer token.
constexpr const char* token = "session-token-1";

// Flattens an answer into one Json so refusals compare with EXPECT_EQ. A success becomes the text
// "answered ..." so it never equals a refusal object, a Json error is returned as is, and a text
// error gets the prefix "text ".
shell::Json refusal(const shell::Answer& a) {
  if (a.has_value()) return "answered " + a->dump();
  if (auto* j = std::get_if<shell::Json>(&a.error())) return *j;
  return "text " + std::get<std::string>(a.error());
}
// Builds the refusal object the commands answer with; detail stays null unless given, as for
// "signed-out".
shell::Json not_bound(const char* reason, shell::Json detail = nullptr) {
  return {{"detail", std::move(detail)}, {"reason", reason}};
}

// Each test gets a fresh temporary folder holding folders "a" and "b", a cell fixture served over
// real HTTP, and a folder store at dir/folders.json.
class FolderCommands : public AppFixture {
 protected:
  FolderCommands() {
    support::http::Options options;
    // Short limits keep the unreachable-origin case bounded: two seconds to connect and five
    // seconds in all.
    options.connect_timeout = std::chrono::seconds(2);
    options.timeout = std::chrono::seconds(5);
    desktop->client = *support::http::Client::create(options);
    // Installs the real command table, so app->call reaches the commands by name, as a page would.
    app->set_hooks({.commands = lm_desktop::commands(app)});
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
  }

  // Connected and signed in: the main window holds the organization's session cookie.
  void signed_in() {
    with_main_window();
    with_origin(cell.origin());
    cell.add_session(token);
    shell::Cookie cookie;
    cookie.name = "lm_session";
    cookie.value = token;
    cookie.domain = "127.0.0.1";
    app->put_cookie(cookie);
  }

  // Both helpers call the agent functions directly and block on their answers through wait.
  shell::Answer folders() { return wait(lm_desktop::agent::folders(desktop, &bindings)); }
  shell::Answer bind(std::string project, std::string name) {
    return wait(lm_desktop::agent::bind_folder(desktop, &bindings, std::move(project), std::move(name)));
  }
  // The app's requests to the organization (the fixture's control paths are not recorded).
  nlohmann::json requests() { return cell.requests(); }

  // One listing row; folder is null when the project has no binding for this origin.
  static shell::Json row(const char* project, const char* name, const char* workspace, shell::Json folder) {
    return {{"project", project}, {"name", name}, {"workspace", workspace}, {"folder", std::move(folder)}};
  }

  TempFolder dir;
  testing_support::CellFixture cell;
  // Members start in declaration order, so dir exists before the store is opened inside it.
  lm_local::Folders bindings{lm_local::Folders::open(dir.path() / "folders.json")};
};

// read_named accepts an array of objects with string id and name, where extra keys and key order
// do not matter, or two-string pairs. A non-string or null id, a missing name, a repeated key, a
// pair of the wrong length, a top-level object, trailing content or an empty body give nullopt.
TEST(NamedList, ReadsObjectsAndPairsStrictly) {
  struct Case {
    const char* body;
    std::optional<std::vector<Named>> expected;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"w1","name":"Research"}])", std::vector<Named>{{"w1", "Research"}}},
      {R"( [ {"name":"B","id":"2","extra":[1,{}]}, ["3","C"] ] )", std::vector<Named>{{"2", "B"}, {"3", "C"}}},
      {"[]", std::vector<Named>{}},
      {R"([{"id":1,"name":"x"}])", std::nullopt},
      {R"([{"id":null,"name":"x"}])", std::nullopt},
      {R"([{"id":"a"}])", std::nullopt},
      {R"([{"id":"a","id":"b","name":"x"}])", std::nullopt},
      {R"([["a","b","c"]])", std::nullopt},
      {R"({"id":"a","name":"b"})", std::nullopt},
      {R"([] [])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = lm_desktop::agent::read_named(c.body);
    EXPECT_EQ(read.has_value(), c.expected.has_value()) << c.body;
    if (read && c.expected) {
      EXPECT_EQ(*read, *c.expected) << c.body;
    }
  }
}

TEST_F(FolderCommands, WithoutOrganizationEveryCommandIsSignedOut) {
  with_main_window();
  // Goes through app->call exactly as the page would, and waits at most ten seconds for the
  // callback.
  auto call = [&](std::string name, shell::Json args) {
    std::promise<shell::Answer> promise;
    auto answer = promise.get_future();
    app->call("main", own_page, std::move(name), std::move(args), [&](shell::Answer a) { promise.set_value(std::move(a)); });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answer.get();
  };
  // With no origin, each command is refused as "signed-out" before any picker opens or any request
  // is sent.
  EXPECT_EQ(refusal(call("folders", shell::Json::object())), not_bound("signed-out"));
  EXPECT_EQ(refusal(call("bind_folder", {{"project", "p1"}, {"name", "Atlas"}})), not_bound("signed-out"));
  EXPECT_EQ(refusal(call("unbind_folder", {{"project", "p1"}})), not_bound("signed-out"));
  EXPECT_EQ(refusal(folders()), not_bound("signed-out"));
  EXPECT_EQ(refusal(bind("p1", "Atlas")), not_bound("signed-out"));
  EXPECT_THAT(app->folder_picks(), IsEmpty());
  EXPECT_THAT(requests(), IsEmpty());
}

// With no cookie, only the listing needs the organization; binding and unbinding work on the local
// store keyed by origin.
TEST_F(FolderCommands, WithoutSessionCookieOnlyTheListingIsSignedOut) {
  with_main_window();
  with_origin(cell.origin());
  EXPECT_EQ(refusal(folders()), not_bound("signed-out"));
  EXPECT_EQ(refusal(folders()).dump(), R"({"detail":null,"reason":"signed-out"})");  // keys sorted
  EXPECT_THAT(requests(), IsEmpty());

  app->queue_folder(dir.path() / "a");
  auto bound = bind("p1", "Atlas");
  ASSERT_TRUE(bound) << refusal(bound);
  EXPECT_EQ(*bound, (shell::Json{{"origin", cell.origin()},
                                 {"project", "p1"},
                                 {"name", "Atlas"},
                                 {"path", fs::canonical(dir.path() / "a").string()}}));
  // The page gets the keys in the binding's own order, not sorted.
  EXPECT_EQ(bound->dump(), R"({"origin":")" + cell.origin() + R"(","project":"p1","name":"Atlas","path":")" +
                               fs::canonical(dir.path() / "a").string() + R"("})");
  // Unbinding answers null and removes the origin's only binding.
  auto removed = lm_desktop::agent::unbind_folder(*desktop, &bindings, "p1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, shell::Json(nullptr));
  EXPECT_THAT(bindings.of(cell.origin()), IsEmpty());
}

// Rows follow the cell's workspaces in order, each with its projects, and folders come only from
// this origin's bindings. "gone" is never listed and the other origin's binding never shows,
// giving one request for the workspaces and then one per workspace.
TEST_F(FolderCommands, ListsProjectsWorkspaceByWorkspaceWithTheirFolders) {
  signed_in();
  ASSERT_TRUE(bindings.bind(cell.origin(), "p2", "Beacon", dir.path() / "a"));
  ASSERT_TRUE(bindings.bind(cell.origin(), "gone", "Old project", dir.path() / "b"));
  ASSERT_TRUE(bindings.bind("https://other.example.com/", "p1", "Elsewhere", dir.path()));
  const auto a = fs::canonical(dir.path() / "a").string();

  auto listed = folders();
  ASSERT_TRUE(listed) << refusal(listed);
  EXPECT_EQ(*listed, (shell::Json{row("p1", "Atlas", "Research", nullptr), row("p2", "Beacon", "Research", a),
                                  row("p3", "Compass", "Operations", nullptr)}));
  // The page gets each row's keys in the row's own order, not sorted.
  EXPECT_EQ(listed->at(1).dump(), R"({"project":"p2","name":"Beacon","workspace":"Research","folder":")" + a + R"("})");

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["path"], "/api/workspaces");
  EXPECT_EQ(sent[1]["path"], "/api/workspaces/w1/projects");
  EXPECT_EQ(sent[2]["path"], "/api/workspaces/w2/projects");
  for (const auto& r : sent) {
    EXPECT_EQ(r["method"], "GET");
    // The cookie's value is sent as a bearer token, never as a Cookie header.
    EXPECT_EQ(r["headers"]["Authorization"], std::string("Bearer ") + token);
    EXPECT_FALSE(r["headers"].contains("Cookie"));
  }
}

TEST_F(FolderCommands, AProjectInTwoWorkspacesGivesTwoRowsWithOneFolder) {
  signed_in();
  ASSERT_TRUE(bindings.bind(cell.origin(), "p2", "Beacon", dir.path() / "a"));
  // The override makes p2 appear in the second workspace too, so its one binding fills two rows.
  cell.override({{"method", "GET"}, {"path", "/api/workspaces/w2/projects"}, {"status", 200},
                 {"body", R"([{"id":"p2","name":"Beacon"}])"}, {"content_type", "application/json"}});
  auto listed = folders();
  ASSERT_TRUE(listed) << refusal(listed);
  const auto a = fs::canonical(dir.path() / "a").string();
  EXPECT_EQ(*listed, (shell::Json{row("p1", "Atlas", "Research", nullptr), row("p2", "Beacon", "Research", a),
                                  row("p2", "Beacon", "Operations", a)}));
}

// With no workspaces there are no project listings to ask for, hence one request.
TEST_F(FolderCommands, NoWorkspacesGiveAnEmptyListAfterOneRequest) {
  signed_in();
  cell.override({{"method", "GET"}, {"path", "/api/workspaces"}, {"status", 200}, {"body", "[]"}});
  auto listed = folders();
  ASSERT_TRUE(listed) << refusal(listed);
  EXPECT_EQ(*listed, shell::Json::array());
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(FolderCommands, RefusedAndUnreadableAnswers) {
  signed_in();
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* reason;
    const char* detail;  // a part of the detail, or null for none
  };
  // 401 means "signed-out" with no detail; any other failing status is "unreachable" with the
  // status in the detail, and a body that does not read as a list says "decoded". With "times" 1,
  // each override serves only one request, so each case starts from the fixture's normal answers.
  const std::vector<Case> cases = {
      {"/api/workspaces", 401, "{}", "signed-out", nullptr},
      {"/api/workspaces", 403, "{}", "unreachable", "403"},
      {"/api/workspaces", 500, "{}", "unreachable", "500"},
      {"/api/workspaces", 200, R"({"id":"w1"})", "unreachable", "decoded"},
      // A later listing that breaks drops the rows read before it.
      {"/api/workspaces/w2/projects", 200, R"([{"id":"p3","name":null}])", "unreachable", "decoded"},
      {"/api/workspaces/w2/projects", 401, "", "signed-out", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    cell.override({{"method", "GET"}, {"path", c.path}, {"status", c.status}, {"body", c.body}, {"times", 1}});
    auto listed = folders();
    ASSERT_FALSE(listed);
    const auto r = refusal(listed);
    EXPECT_EQ(r["reason"], c.reason);
    if (c.detail) {
      EXPECT_THAT(r["detail"].get<std::string>(), HasSubstr(c.detail));
    } else {
      EXPECT_TRUE(r["detail"].is_null());
    }
  }
  // An organization that cannot be reached.
  with_origin("http://127.0.0.1:9/");
  shell::Cookie cookie{.name = "lm_session", .value = token, .domain = "127.0.0.1"};
  app->put_cookie(cookie);
  auto unreachable = folders();
  EXPECT_EQ(refusal(unreachable)["reason"], "unreachable");
}

TEST_F(FolderCommands, WorkspaceIdentifiersStayOnePathSegment) {
  signed_in();
  cell.override({{"method", "GET"}, {"path", "/api/workspaces"}, {"status", 200},
                 {"body", R"([{"id":"w 1","name":"Spaced"},{"id":"a?b","name":"Asking"}])"}});
  auto listed = folders();
  ASSERT_TRUE(listed) << refusal(listed);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["path"], "/api/workspaces/w%201/projects");
  // The identifier cannot start a query of its own: "?" is sent percent-encoded.
  EXPECT_EQ(sent[2]["path"], "/api/workspaces/a%3Fb/projects");
  EXPECT_EQ(sent[2]["query"], "");
}

TEST_F(FolderCommands, BindingThroughThePicker) {
  signed_in();
  // Cancelled: null, nothing written.
  auto cancelled = bind("p1", "Atlas");
  ASSERT_TRUE(cancelled) << refusal(cancelled);
  EXPECT_EQ(*cancelled, shell::Json(nullptr));
  EXPECT_FALSE(fs::exists(dir.path() / "folders.json"));
  ASSERT_EQ(app->folder_picks().size(), 1u);
  EXPECT_EQ(app->folder_picks()[0].title, "Folder for Atlas");
  EXPECT_FALSE(app->folder_picks()[0].parent);

  app->queue_folder(dir.path() / "a");
  ASSERT_TRUE(bind("p1", "Atlas"));
  EXPECT_TRUE(fs::exists(dir.path() / "folders.json"));

  // The same folder for another project: the holder's stored name.
  app->queue_folder(dir.path() / "a" / ".");
  EXPECT_EQ(refusal(bind("p2", "Beacon")), not_bound("taken", "Atlas"));

  // A path that does not exist is refused as "not-a-folder" with the path as detail, and the store
  // still holds one binding.
  const auto missing = dir.path() / "missing";
  app->queue_folder(missing);
  EXPECT_EQ(refusal(bind("p2", "Beacon")), not_bound("not-a-folder", missing.string()));
  EXPECT_EQ(bindings.of(cell.origin()).size(), 1u);
}

TEST_F(FolderCommands, AFoldersFileTooLargeToReadIsKeptAndChangesAreUnreachable) {
  signed_in();
  const auto file = dir.path() / "large" / "folders.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "[";
  // A file one byte over size_limit is left as it is on open, and every change to it is then
  // refused as "unreachable" without touching its size.
  fs::resize_file(file, lm_local::folders::size_limit + 1);
  auto large = lm_local::Folders::open(file);

  app->queue_folder(dir.path() / "a");
  auto bound = wait(lm_desktop::agent::bind_folder(desktop, &large, "p1", "Atlas"));
  ASSERT_FALSE(bound);
  EXPECT_EQ(refusal(bound)["reason"], "unreachable");
  EXPECT_THAT(refusal(bound)["detail"].get<std::string>(), HasSubstr("is larger than"));
  auto removed = lm_desktop::agent::unbind_folder(*desktop, &large, "p1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(refusal(removed)["reason"], "unreachable");
  EXPECT_EQ(fs::file_size(file), lm_local::folders::size_limit + 1);
}

TEST_F(FolderCommands, UnbindingAProjectWithoutBindingStillWritesTheFile) {
  signed_in();
  // Unbinding a project with no binding still answers null and writes the file.
  auto removed = lm_desktop::agent::unbind_folder(*desktop, &bindings, "p9");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, shell::Json(nullptr));
  EXPECT_TRUE(fs::exists(dir.path() / "folders.json"));
}

}  // namespace

namespace {

// A folder whose name is not UTF-8 cannot be written to folders.json: the bind is refused, the
// binding stays in memory, and the listing shows it with U+FFFD for the broken byte.
TEST_F(FolderCommands, AFolderNameThatIsNotUtf8IsShownWithReplacement) {
  // The folder's name ends in a byte that is not UTF-8: the bind is refused, but the listing still
  // shows the folder with U+FFFD in its place, and dump does not throw.
  signed_in();
  const auto odd = dir.path() / "odd\xff";
  fs::create_directories(odd);
  app->queue_folder(odd);
  auto bound = bind("p1", "Atlas");
  ASSERT_FALSE(bound);
  EXPECT_EQ(refusal(bound)["reason"], "unreachable");

  auto listed = folders();
  ASSERT_TRUE(listed) << refusal(listed);
  EXPECT_EQ((*listed)[0]["folder"], fs::canonical(dir.path()).string() + "/odd\xef\xbf\xbd");
  EXPECT_NO_THROW((void)listed->dump());
}

}  // namespace
