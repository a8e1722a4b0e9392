/*
 * Tests desktop start-up against a fake shell. Each test points HOME and XDG_CONFIG_HOME at a
 * throwaway folder and may write a settings file. It then calls start_up and inspects the Desktop
 * state, the main window, the log and what is left in the configuration folder. The StartUp
 * fixture hands its two-thread runtime to the shell. Its destructor stops that runtime, drains the
 * queued tasks on the test thread and then parts the shell from the state so both are freed.
 * RestoreAtStart builds a Desktop by hand to run restore_at_start directly, and the last tests
 * call the local HTTP API with its bearer token.
 */
#include "lm_desktop/startup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "app_fixture.hpp"
#include "common/run.hpp"
#include "helpers.hpp"
#include "lm_desktop/local_api.hpp"
#include "lm_desktop/sign_in.hpp"
#include "lm_desktop/update.hpp"
#include "lm_local/local.hpp"
#include "support/http_client.hpp"

using namespace testing_helpers;

namespace {

// Start-up against the fake shell, with a throwaway configuration folder.
class StartUp : public ::testing::Test {
 protected:
  // home_ is declared before the two EnvVar members, so its folder exists when they point the
  // variables into it. The runtime is given to the shell so that start-up's tasks have threads to
  // run on.
  StartUp() : config_("XDG_CONFIG_HOME", (home_.path() / "config").string()), home_var_("HOME", home_.path().string()) {
    app->manage(runtime);
  }
  ~StartUp() override {
    // Stopping first keeps the runtime's own threads from picking up more work while the queue is
    // drained below.
    runtime->stop();
    // Tasks still queued hold the shell; let them finish on this thread.
    runtime->context().restart();
    // A stopped context returns from poll at once unless restarted; poll then runs the handlers
    // already ready and returns without waiting for more.
    runtime->context().poll();
    // Parting comes last, after the drained tasks have let go of the shell, or the cycle would
    // keep both alive.
    part(app);
  }
  // The shell holds the state and the state the shell: part them so that both go.
  static void part(const std::shared_ptr<shell::FakeShell>& shell) {
    // Resetting the Desktop's pointer to the shell breaks the cycle; a shell that never got a
    // Desktop is left as it is.
    if (auto desktop = shell->state<lm_desktop::Desktop>()) desktop->app.reset();
  }

  // The body is written verbatim, so empty or malformed text reaches start-up unchanged; the
  // folder is created first because the stream would not create it.
  void settings(const std::string& body) {
    std::filesystem::create_directories(home_.path() / "config" / "com.larkmoor.desktop");
    std::ofstream(home_.path() / "config" / "com.larkmoor.desktop" / "settings.json") << body;
  }

  TempFolder home_;
  EnvVar config_;
  EnvVar home_var_;
  std::shared_ptr<support::Runtime> runtime = std::make_shared<support::Runtime>(2);
  std::shared_ptr<shell::FakeShell> app = std::make_shared<shell::FakeShell>();
};

// Each body gives no usable organization: an empty (unwritten) file, truncated JSON, a plain-HTTP
// origin and null. Every one must lead to the connect page with no origin and a single log line.
TEST_F(StartUp, WithoutOrganizationShowsTheConnectPage) {
  for (const char* body : {"", "{", "{\"origin\": \"http://org.example.com\"}", "{\"origin\": null}"}) {
    // A fresh shell per body, with the old one parted first so its state is freed; the same
    // runtime is handed over again.
    part(app);
    app = std::make_shared<shell::FakeShell>();
    app->manage(runtime);
    // An empty body writes no file at all, which covers the case of a missing settings file.
    if (*body) settings(body);
    LogCapture log;
    ASSERT_TRUE(lm_desktop::start_up(app, lm_desktop::Updates::Off)) << body;
    auto main = app->window("main");
    ASSERT_TRUE(main) << body;
    EXPECT_EQ(main->url, "larkmoor://localhost/index.html") << body;
    auto desktop = app->state<lm_desktop::Desktop>();
    ASSERT_TRUE(desktop);
    EXPECT_FALSE(desktop->origin());
    auto starting = log.with("starting");
    ASSERT_EQ(starting.size(), 1u) << body;
    EXPECT_NE(starting[0].find(" INFO lm_desktop: starting origin=none loopback=" + std::to_string(desktop->loopback)),
              std::string::npos)
        << starting[0];
    // The starting line is the only one, so a rejected or unreadable settings file produces no
    // warning.
    EXPECT_EQ(log.lines().size(), 1u) << "nothing is logged about the settings file: " << body;
    EXPECT_EQ(desktop->navigations.load(), 0u);
  }
}

TEST_F(StartUp, WithOrganizationOpensItAfterTheRestore) {
  settings("{\n  \"origin\": \"https://Org.Example.com:443/\"\n}");
  LogCapture log;
  ASSERT_TRUE(lm_desktop::start_up(app, lm_desktop::Updates::Off));
  auto desktop = app->state<lm_desktop::Desktop>();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(desktop->origin());
  EXPECT_EQ(desktop->origin()->href(), "https://org.example.com/");
  // The window opens on the local opening view, and the organization is navigated to later by the
  // restore task, hence the wait for a navigation.
  EXPECT_EQ(app->window("main")->options.url, "index.html?view=opening");
  ASSERT_TRUE(eventually([&] { return !app->window("main")->navigations.empty(); }));
  EXPECT_EQ(app->window("main")->navigations, std::vector<std::string>{"https://org.example.com/"});
  auto starting = log.with("starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_NE(starting[0].find("origin=https://org.example.com/"), std::string::npos);
}

TEST_F(StartUp, BuildsTheStateMenuAndWindow) {
  ASSERT_TRUE(lm_desktop::start_up(app, lm_desktop::Updates::Off));
  auto desktop = app->state<lm_desktop::Desktop>();
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->app, app);
  EXPECT_EQ(desktop->settings_file, home_.path() / "config" / "com.larkmoor.desktop" / "settings.json");
  EXPECT_NE(desktop->loopback, 0);
  EXPECT_EQ(desktop->sign_ins.get().attempt, 0u);
  // Start-up starts one agent run, which ends at once without an organization.
  EXPECT_TRUE(eventually([&] { return desktop->agent_runs.load() == 1u; }));
  EXPECT_FALSE(desktop->web_page());
  ASSERT_TRUE(app->menu());
  // The organization switcher is expected as the third entry of the first menu.
  EXPECT_EQ(app->menu()->items[0].items[2].id, "switch-organization");
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{"main"});
  EXPECT_FALSE(app->state<lm_desktop::update::Pending>());  // updates off: no slot
  // Start-up writes neither file; only the extension link's socket lives in the folder.
  const auto folder = home_.path() / "config" / "com.larkmoor.desktop";
  EXPECT_FALSE(std::filesystem::exists(folder / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "folders.json"));
  EXPECT_TRUE(std::filesystem::is_socket(folder / "chrome.sock"));
}

// Only names of settings.json or folders.json followed by ".partial." and twelve lower-case hex
// digits count as leftovers. A missing suffix, upper-case digits or an unrelated file must
// survive.
TEST_F(StartUp, RemovesWhatSavesKilledHalfwayLeft) {
  settings("{\n  \"origin\": \"https://org.example.com/\"\n}");
  const auto folder = home_.path() / "config" / "com.larkmoor.desktop";
  for (const char* name : {"settings.json.partial.0123456789ab", "folders.json.partial.abcdef012345"})
    std::ofstream(folder / name) << "[{\"orig";
  // Names the app never gives its temporary files: not its to remove.
  for (const char* name : {"settings.json.partial", "folders.json.partial.ABCDEF012345", "notes.txt"})
    std::ofstream(folder / name) << "kept";

  ASSERT_TRUE(lm_desktop::start_up(app, lm_desktop::Updates::Off));
  auto desktop = app->state<lm_desktop::Desktop>();
  // The settings file itself survives the tidying and is still read for the origin.
  ASSERT_TRUE(desktop && desktop->origin());
  EXPECT_EQ(desktop->origin()->href(), "https://org.example.com/");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Sorted so the comparison ignores directory order: the socket made by start-up, the settings
  // file written here, and the three kept names.
  EXPECT_EQ(names, (std::vector<std::string>{"chrome.sock", "folders.json.partial.ABCDEF012345", "notes.txt",
                                             "settings.json", "settings.json.partial"}));
}

TEST_F(StartUp, UpdatesOnRegisterThePendingSlot) {
  ASSERT_TRUE(lm_desktop::start_up(app, lm_desktop::Updates::On));
  EXPECT_TRUE(app->state<lm_desktop::update::Pending>());
}

// With both variables cleared there is nowhere to put the configuration folder. Start-up returns
// an error naming it and creates neither a window nor a Desktop state.
TEST_F(StartUp, NoConfigurationFolderAbandonsStartUp) {
  EnvVar no_home("HOME", std::nullopt);
  EnvVar no_config("XDG_CONFIG_HOME", std::nullopt);
  auto result = lm_desktop::start_up(app, lm_desktop::Updates::Off);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("configuration folder"), std::string::npos);
  EXPECT_TRUE(app->window_labels().empty());
  EXPECT_FALSE(app->state<lm_desktop::Desktop>());
}

// A window already labelled main makes start-up fail, with an error that mentions the main window.
TEST_F(StartUp, ATakenMainWindowAbandonsStartUp) {
  shell::WindowOptions other;
  other.label = "main";
  ASSERT_TRUE(app->create_window(other));
  auto result = lm_desktop::start_up(app, lm_desktop::Updates::Off);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("main window"), std::string::npos);
}

// The restore task shows the organization only when nothing else moved the window meanwhile.
using RestoreAtStart = AppFixture;

TEST_F(RestoreAtStart, ShowsTheOrganizationOnlyWhenNothingChanged) {
  struct Case {
    const char* origin_now;  // the organization when the restore has ended
    bool sent_elsewhere;     // a Desktop::show happened during the restore
    bool shows;
  };
  const Case cases[] = {
      {"https://org.example.com/", false, true},
      {"https://org.example.com/", true, false},
      {"https://other.example.com/", false, false},
  };
  for (const auto& c : cases) {
    auto state = std::make_shared<lm_desktop::Desktop>();
    auto fake = std::make_shared<shell::FakeShell>();
    state->app = fake;
    shell::WindowOptions options;
    options.label = "main";
    ASSERT_TRUE(fake->create_window(options));
    state->origin_slot.set(url("https://org.example.com/"));
    // The count is taken after the first origin is set. restore_at_start receives it, and a show
    // in between, as in the second case, must stop the restore from navigating.
    const auto before = state->navigations.load();
    // In the third case the origin now differs from the one passed to restore, so the restore must
    // not show it.
    state->origin_slot.set(url(c.origin_now));
    if (c.sent_elsewhere) state->show(lm_desktop::local("connect"));
    auto done = boost::asio::co_spawn(runtime->executor(),
                                      lm_desktop::restore_at_start(state, url("https://org.example.com/"), before),
                                      boost::asio::use_future);
    // With use_future, get blocks until the coroutine has ended and rethrows anything it threw.
    done.get();
    const auto navigations = fake->window("main")->navigations;
    const bool showed = std::find(navigations.begin(), navigations.end(), "https://org.example.com/") != navigations.end();
    EXPECT_EQ(showed, c.shows) << c.origin_now << " elsewhere=" << c.sent_elsewhere;
    // Breaks the state-to-shell link as part does, so each case's objects are freed.
    state->app.reset();
  }
}

}  // namespace

namespace {

TEST_F(StartUp, TheLocalApiListensWithTheServicesOfTheKnownOrganization) {
  settings("{\"origin\": \"https://org.example.com/\"}");
  ASSERT_TRUE(lm_desktop::start_up(app, lm_desktop::Updates::Off));
  auto desktop = app->state<lm_desktop::Desktop>();
  ASSERT_TRUE(desktop && desktop->local);
  ASSERT_TRUE(desktop->local->origin());
  EXPECT_EQ(desktop->local->origin()->href(), "https://org.example.com/");

  const auto& api = desktop->local_api;
  // The local API listens on the IPv4 loopback at a port chosen at run time. The trailing slash
  // lets paths such as v1/folders be appended directly.
  EXPECT_TRUE(api.url.starts_with("http://127.0.0.1:")) << api.url;
  EXPECT_TRUE(api.url.ends_with("/")) << api.url;
  EXPECT_EQ(api.token, desktop->local->token());
  // The token handed to the API is the local service's own token, 43 characters long.
  EXPECT_EQ(api.token.size(), 43u);

  // The harness's first call: the bindings of the organization (none yet).
  auto client = support::http::Client::create({});
  ASSERT_TRUE(client);
  support::http::Request request;
  request.url = api.url + "v1/folders";
  request.headers.push_back({"Authorization", "Bearer " + api.token});
  // run drives the asynchronous send to completion and yields its result or error.
  auto answer = testing_support::run((*client)->send(std::move(request)));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200u);
  // The organization is known but has no folder bindings yet, so the list is an empty JSON array.
  EXPECT_EQ(answer->body, "[]");
}

TEST_F(StartUp, WithoutOrganizationTheServicesHaveNone) {
  ASSERT_TRUE(lm_desktop::start_up(app, lm_desktop::Updates::Off));
  auto desktop = app->state<lm_desktop::Desktop>();
  // Without a settings file the local services are still created, but they hold no origin.
  ASSERT_TRUE(desktop && desktop->local);
  EXPECT_FALSE(desktop->local->origin());
}

}  // namespace
