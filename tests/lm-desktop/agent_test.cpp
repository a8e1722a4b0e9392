// The agent's supervisor and window against the real harness stand-in (tests/fixtures/harness.js,
// run by Node.js as a child process) on a fake shell, with the waits shortened.
#include "lm_desktop/agent.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <future>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "common/proc.hpp"
#include "helpers.hpp"
#include "lm_desktop/commands.hpp"
#include "lm_desktop/stop.hpp"
#include "lm_local/sidecar.hpp"
#include "support/files.hpp"

using namespace testing_helpers;
using lm_desktop::agent::Web;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

namespace {

constexpr const char* own_page = "larkmoor://localhost/index.html";

// The log lines written so far, read safely while other threads keep logging: the capture moves
// to a second buffer before the first one is read.
class Log {
 public:
  Log() {
    support::log::install({*support::log::Filter::parse("trace"), support::log::Colour::Off});
    support::log::capture_into(&buffers_[0]);
  }
  ~Log() {
    support::log::capture_into(nullptr);
    support::log::install({support::log::Filter::fallback(), support::log::Colour::Off});
  }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Lines of the agent's target holding the text.
  std::vector<std::string> with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find("lm_desktop::agent:") != std::string::npos && l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  const std::vector<std::string>& lines() {
    std::lock_guard lock(mutex_);
    auto& full = buffers_[current_];
    current_ = 1 - current_;
    buffers_[current_].clear();
    support::log::capture_into(&buffers_[current_]);
    all_.insert(all_.end(), full.begin(), full.end());
    full.clear();
    return all_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> buffers_[2];
  int current_ = 0;
  std::vector<std::string> all_;
};

class Agent : public AppFixture {
 protected:
  Agent() {
    fs::create_directories(harness_dir() / "dist");
    fs::create_symlink(fs::path(LARKMOOR_FIXTURES) / "harness.js", harness_dir() / "dist" / "desktop-main.js");
    behave(nlohmann::json::object());
    options->ready_limit = std::chrono::seconds(20);
    options->stop_limit = std::chrono::seconds(5);
    options->pause_second = std::chrono::milliseconds(1);
    options->resources = [] { return std::nullopt; };
    options->data = [this]() -> support::Result<fs::path, std::string> { return dir.path() / "data"; };
    app->manage(options);
    desktop->local_api = lm_desktop::LocalApi{"http://127.0.0.1:9/", "sidecar-token"};
    app->set_hooks({.commands = lm_desktop::commands(app)});
  }
  ~Agent() override { shut_down(); }

  fs::path harness_dir() const { return dir.path() / "harness"; }
  void behave(const nlohmann::json& behaviour) {
    ASSERT_TRUE(support::files::write_atomic(harness_dir() / "behaviour.json", behaviour.dump()));
  }
  nlohmann::json report() const {
    auto text = support::files::read_all(harness_dir() / "report.json", 1 << 20);
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  void run_agent(std::uint32_t failures = 0) {
    wait([](std::shared_ptr<shell::Shell> a, std::uint32_t n) -> support::asio::awaitable<bool> {
      co_await lm_desktop::agent::run(std::move(a), n);
      co_return true;
    }(app, failures));
  }
  bool running() { return wait(lm_desktop::agent::running(desktop)); }
  bool open_window() { return wait(lm_desktop::agent::open_window(app)); }
  std::optional<Web> web() const { return desktop->web.get(); }

  // Ends the agent as a newer run would, so no supervisor acts any more and no harness is left.
  void shut_down() {
    wait([](std::shared_ptr<lm_desktop::Desktop> d) -> support::asio::awaitable<bool> {
      auto guard = co_await d->sidecar.lock.lock();
      d->agent_runs.fetch_add(1);
      if (auto old = std::exchange(d->sidecar.sidecar, nullptr)) co_await lm_local::Sidecar::stop(std::move(*old));
      co_return true;
    }(desktop));
  }

  // The delays of the restarts logged so far.
  std::vector<std::string> delays() {
    std::vector<std::string> out;
    static const std::regex delay(" delay=(\\S+)");
    for (const auto& l : log.with("the agent stopped; it starts again")) {
      std::smatch m;
      if (std::regex_search(l, m, delay)) out.push_back(m[1]);
    }
    return out;
  }

  TempFolder dir;
  Log log;
  EnvVar harness_env{"LARKMOOR_HARNESS_DIR", harness_dir().string()};
  EnvVar node_env{"LARKMOOR_NODE", std::nullopt};
  std::shared_ptr<lm_desktop::agent::Options> options = std::make_shared<lm_desktop::agent::Options>();
};

// ---------------------------------------------------------------------------------------------
// Finding the harness and the pauses

TEST(AgentHarness, FoundByEnvironmentFirstThenCarried) {
  TempFolder dir;
  const auto carried = dir.path() / "resources";
  fs::create_directories(carried / "sidecar" / "node");
  fs::create_directories(carried / "sidecar" / "harness" / "dist");
  const auto incomplete = dir.path() / "incomplete";
  fs::create_directories(incomplete / "sidecar" / "harness" / "dist");
  ASSERT_TRUE(support::files::write_atomic(carried / "sidecar" / "harness" / "dist" / "desktop-main.js", "x"));
  ASSERT_TRUE(support::files::write_atomic(incomplete / "sidecar" / "harness" / "dist" / "desktop-main.js", "x"));
  // The carried node executable is a symbolic link to a regular file, which counts.
  ASSERT_TRUE(support::files::write_atomic(dir.path() / "node-binary", "x"));
  fs::create_symlink(dir.path() / "node-binary", carried / "sidecar" / "node" / "node");
  // The harness folder itself is not a file: a folder named like the entry does not count.
  const auto folder_entry = dir.path() / "folder-entry";
  fs::create_directories(folder_entry / "sidecar" / "harness" / "dist" / "desktop-main.js");
  fs::create_directories(folder_entry / "sidecar" / "node");
  ASSERT_TRUE(support::files::write_atomic(folder_entry / "sidecar" / "node" / "node", "x"));

  struct Case {
    const char* name;
    std::optional<std::string> harness_dir, node;
    std::optional<fs::path> resources;
    std::optional<lm_desktop::agent::Harness> expected;
  };
  using H = lm_desktop::agent::Harness;
  const std::vector<Case> cases = {
      {"environment, default node", "/opt/harness", std::nullopt, carried, H{"/opt/harness", "node"}},
      {"environment with node", "/opt/harness", "/opt/node/bin/node", std::nullopt, H{"/opt/harness", "/opt/node/bin/node"}},
      {"empty environment value still wins", "", std::nullopt, carried, H{"", "node"}},
      {"node alone does nothing", std::nullopt, "/opt/node", std::nullopt, std::nullopt},
      {"carried", std::nullopt, std::nullopt, carried,
       H{carried / "sidecar" / "harness", carried / "sidecar" / "node" / "node"}},
      {"carried without node", std::nullopt, std::nullopt, incomplete, std::nullopt},
      {"carried entry is a folder", std::nullopt, std::nullopt, folder_entry, std::nullopt},
      {"no resource folder", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = lm_desktop::agent::find_harness(c.harness_dir, c.node, c.resources);
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->dir, c.expected->dir);
      EXPECT_EQ(found->node, c.expected->node);
    }
  }
}

TEST(AgentPause, DoublesFromFiveSecondsUpToThreeHundred) {
  const std::vector<std::pair<std::uint32_t, int>> cases = {{0, 5},    {1, 10},   {2, 20},   {3, 40},        {4, 80},
                                                            {5, 160},  {6, 300},  {7, 300},  {UINT32_MAX, 300}};
  for (auto [n, seconds] : cases) EXPECT_EQ(lm_desktop::agent::pause(n).count(), seconds) << n;
}

TEST(AgentWeb, PageIsTheRootOfTheAnnouncedAddress) {
  Web web{url("http://127.0.0.1:4500/session/abc?token=x#top"), false};
  EXPECT_EQ(web.page().href(), "http://127.0.0.1:4500/");
}

// ---------------------------------------------------------------------------------------------
// Runs

TEST_F(Agent, WithoutOrganizationTheRunEndsSilently) {
  run_agent();
  EXPECT_FALSE(running());
  EXPECT_THAT(log.with(""), IsEmpty());
  EXPECT_EQ(desktop->agent_runs.load(), 1u);
}

TEST_F(Agent, StartsTheHarnessForTheOrganization) {
  with_origin("https://org.example.com");
  lm_desktop::agent::start(app);
  ASSERT_TRUE(eventually([&] { return !log.with("the agent runs").empty(); }));
  EXPECT_TRUE(running());
  EXPECT_THAT(log.with("the agent runs"), ElementsAre(HasSubstr("origin=https://org.example.com/")));

  const auto r = report();
  EXPECT_EQ(r["token"], "sidecar-token");
  const auto env = r["env"];
  auto value = [&](const std::string& name) {
    for (const auto& pair : env)
      if (pair[0] == name) return pair[1].get<std::string>();
    return std::string("(unset)");
  };
  EXPECT_EQ(value("LARKMOOR_GATEWAY_URL"), "https://org.example.com/");
  EXPECT_EQ(value("LARKMOOR_DESKTOP_API"), "http://127.0.0.1:9/");
  EXPECT_EQ(value("ZUL_HOME"), (dir.path() / "data" / "agent").string());
  EXPECT_EQ(value("LARKMOOR_MODEL_CLASSES"), "(unset)");

  // The announced page is recorded in full, waiting for a window.
  auto recorded = web();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->url.href(), r["page"].get<std::string>());
  EXPECT_FALSE(recorded->used);
}

TEST_F(Agent, ARelativeNodeIsTakenFromTheAppsWorkingFolder) {
  // "./" and a path from this process's working folder; the harness runs in its own folder.
  const auto node = fs::path(".") / fs::relative(fs::path(LARKMOOR_FIXTURES) / "harness.js", fs::current_path());
  EnvVar relative("LARKMOOR_NODE", node.string());
  with_origin("https://org.example.com");
  lm_desktop::agent::start(app);
  ASSERT_TRUE(eventually([&] { return !log.with("the agent runs").empty(); }));
  EXPECT_EQ(report()["cwd"], harness_dir().string());
}

TEST_F(Agent, WithoutHarnessOrDataFolderTheAgentStaysOff) {
  with_origin("https://org.example.com");
  {
    EnvVar unset("LARKMOOR_HARNESS_DIR", std::nullopt);
    options->resources = [this]() -> std::optional<fs::path> { return dir.path() / "no-resources"; };
    run_agent();
    EXPECT_FALSE(running());
    EXPECT_EQ(log.with("no harness (none carried, no LARKMOOR_HARNESS_DIR): no agent here").size(), 1u);
  }
  options->data = []() -> support::Result<fs::path, std::string> { return support::Err{std::string("no home")}; };
  run_agent();
  EXPECT_FALSE(running());
  EXPECT_THAT(log.with("no data folder: no agent"), ElementsAre(HasSubstr("ERROR lm_desktop::agent: no data folder: no agent err=\"no home\"")));
}

TEST_F(Agent, HarnessFolderWithoutHarnessFailsToStart) {
  with_origin("https://org.example.com");
  EnvVar empty("LARKMOOR_HARNESS_DIR", (dir.path() / "empty").string());
  fs::create_directories(dir.path() / "empty");
  run_agent();
  EXPECT_FALSE(running());
  EXPECT_THAT(log.with("the agent did not start"), ElementsAre(HasSubstr("err=")));
  EXPECT_FALSE(web());
}

TEST_F(Agent, TwoStartsCloseTogetherLeaveOneHarnessAndOneSupervisor) {
  with_origin("https://first.example.com");
  lm_desktop::agent::start(app);
  desktop->origin_slot.set(url("https://second.example.com"));
  lm_desktop::agent::start(app);
  ASSERT_TRUE(eventually([&] { return log.with("the agent runs").size() == 2; }, std::chrono::seconds(30)));
  EXPECT_TRUE(running());
  EXPECT_EQ(desktop->agent_runs.load(), 2u);
  EXPECT_THAT(log.with("the agent runs")[1], HasSubstr("origin=https://second.example.com/"));
  // The first harness was stopped by the second run; its supervisor stays quiet.
  const auto page = web();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(log.with("the agent stopped"), IsEmpty());
  ASSERT_TRUE(web());
  EXPECT_EQ(web()->url.href(), page->url.href());
  EXPECT_EQ(report()["page"], page->url.href());
}

TEST_F(Agent, QuickEndsDoubleThePauseAndLongLivesResetIt) {
  with_origin("https://org.example.com");
  behave({{"exit_after_ready", {{"code", 1}}}});
  run_agent();
  ASSERT_TRUE(eventually([&] { return delays().size() >= 8; }, std::chrono::seconds(60)));
  shut_down();
  const auto seen = delays();
  EXPECT_THAT(std::vector<std::string>(seen.begin(), seen.begin() + 8),
              ElementsAre("10s", "20s", "40s", "80s", "160s", "300s", "300s", "300s"));

  // A harness that lived at least the long-run time is followed by the shortest pause.
  options->long_run = std::chrono::milliseconds(0);
  const auto before = delays().size();
  run_agent(4);
  ASSERT_TRUE(eventually([&] { return delays().size() >= before + 2; }, std::chrono::seconds(30)));
  shut_down();
  EXPECT_EQ(delays()[before], "5s");
  EXPECT_EQ(delays()[before + 1], "5s");
}

TEST_F(Agent, AnEndedHarnessCountsAsRunningAndItsPageIsCleared) {
  with_origin("https://org.example.com");
  options->pause_second = std::chrono::seconds(1);  // 10 s: the pause outlives the test
  behave({{"exit_after_ready", {{"code", 0}}}});
  run_agent();
  ASSERT_TRUE(eventually([&] { return delays().size() == 1; }));
  EXPECT_TRUE(running());
  EXPECT_FALSE(web());
}

TEST_F(Agent, ConnectingDuringAPauseStartsAtOnceAndTheOldSupervisorStaysQuiet) {
  with_origin("https://first.example.com");
  options->pause_second = std::chrono::milliseconds(60);  // 10 s become 600 ms
  behave({{"exit_after_ready", {{"code", 0}}}});
  run_agent();
  ASSERT_TRUE(eventually([&] { return delays().size() == 1; }));

  behave(nlohmann::json::object());
  desktop->origin_slot.set(url("https://second.example.com"));
  run_agent();
  EXPECT_THAT(log.with("the agent runs"), ElementsAre(HasSubstr("first"), HasSubstr("origin=https://second.example.com/")));
  const auto page = web();
  ASSERT_TRUE(page);

  // The pause is over: nothing more starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(log.with("the agent runs").size(), 2u);
  EXPECT_EQ(delays().size(), 1u);
  ASSERT_TRUE(web());
  EXPECT_EQ(web()->url.href(), page->url.href());
}

TEST_F(Agent, ARestartThatFailsIsNotRetried) {
  with_origin("https://org.example.com");
  options->pause_second = std::chrono::milliseconds(50);
  // The first harness ends after it was ready; the restarted one ends before it is ready.
  behave({{"exit_after_ready", {{"code", 0}}}, {"then", {{"exit_before_ready", 1}}}});
  run_agent();
  ASSERT_TRUE(eventually([&] { return delays().size() == 1; }));

  ASSERT_TRUE(eventually([&] { return !log.with("the agent did not start").empty(); }));
  EXPECT_THAT(log.with("the agent did not start")[0], HasSubstr("err="));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(log.with("the agent did not start").size(), 1u);
  EXPECT_EQ(log.with("the agent runs").size(), 1u);
  EXPECT_FALSE(running());
}

// A harness that crashes again and again while a tool of its own holds its output: every crash
// ends the tool too, and the app keeps no descriptor of an ended harness.
TEST_F(Agent, CrashesLeaveNeitherProcessesNorDescriptorsBehind) {
  with_origin("https://org.example.com");
  options->pause_second = std::chrono::milliseconds(0);
  behave({{"grandchild", {{"keeps_output", true}}}, {"exit_after_ready", {{"signal", "SIGKILL"}}}});
  auto crash = [&](std::size_t times) {
    const auto before = delays().size();
    run_agent();
    ASSERT_TRUE(eventually([&] { return delays().size() >= before + times; }, std::chrono::seconds(90)));
    shut_down();
    EXPECT_TRUE(eventually([&] { return testing_support::running_in(harness_dir()).empty(); }))
        << "a tool of a crashed harness runs on";
  };
  // The first cycle opens what the runtime keeps for good (its reactor's own descriptors).
  crash(1);
  const auto descriptors = testing_support::open_descriptors();
  crash(20);
  EXPECT_TRUE(eventually([&] { return testing_support::open_descriptors() <= descriptors; }))
      << testing_support::open_descriptors() << " descriptors open after 20 crashes, " << descriptors << " after one";
}

// A harness that ends before its ready line fails the run at once, although its tool holds the
// output open; the harness slot is free again.
TEST_F(Agent, AHarnessEndingBeforeItsReadyLineFailsTheRunAtOnce) {
  with_origin("https://org.example.com");
  options->ready_limit = std::chrono::hours(1);  // beyond the wait for the run
  behave({{"grandchild", {{"keeps_output", true}}}, {"exit_before_ready", 1}});
  run_agent();
  EXPECT_THAT(log.with("the agent did not start"),
              ElementsAre(HasSubstr("err=\"the harness stopped before it was ready\"")));
  EXPECT_FALSE(running());
  EXPECT_TRUE(eventually([&] { return testing_support::running_in(harness_dir()).empty(); }));
}

// The app's exit, after one SIGTERM or a second one while quitting, ends the harness it runs or
// starts and the tools it started: nothing of it runs on after the app. Each case runs in a child
// process of its own, as the app's exit ends the process; this process takes over whatever that
// child leaves behind, so that a survivor shows here.
TEST_F(Agent, TheAppsExitEndsTheHarnessAndItsTools) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* when;
    bool ready;
    int signals;
    int status;
  };
  const Case cases[] = {
      {"while it starts", false, 1, 0},
      {"while it runs", true, 1, 0},
      {"while it starts, asked twice", false, 2, lm_desktop::stopped_again_status},
  };
  // In the child: the harness started, its tool running, then the app's exit as the case asks.
  auto exit_with_the_harness = [&](const Case& c) {
    with_origin("https://org.example.com");
    nlohmann::json behaviour = {{"ignore_input_end", true}, {"grandchild", {{"keeps_output", true}}}};
    if (!c.ready) behaviour["ready"] = nullptr;
    behave(behaviour);
    lm_desktop::agent::start(app);
    if (!eventually([&] { return report().contains("grandchild"); })) std::_Exit(97);
    if (c.ready && !eventually([&] { return !log.with("the agent runs").empty(); })) std::_Exit(98);
    lm_desktop::stops_when_asked(app);
    std::error_code ec;
    fs::remove_all(dir.path(), ec);  // nothing will remove it after the exit
    ::kill(::getpid(), SIGTERM);
    if (!eventually([&] { return !app->exit_requests().empty(); })) std::_Exit(99);
    // As the app does once its event loop has ended on the exit request.
    if (c.signals == 1) lm_desktop::end_process(app->exit_requests().front());
    ::kill(::getpid(), SIGTERM);
    eventually([] { return false; }, std::chrono::seconds(10));
    std::_Exit(99);
  };
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    EXPECT_EXIT(exit_with_the_harness(c), ::testing::ExitedWithCode(c.status), "");
    EXPECT_TRUE(eventually([] { return testing_support::live_children().empty(); }))
        << "the harness or its tool outlived the app";
    for (pid_t left : testing_support::live_children()) ::kill(left, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// ---------------------------------------------------------------------------------------------
// The agent window

TEST_F(Agent, OpenAgentWithoutWindowOrPageIsRefused) {
  with_main_window();
  std::promise<shell::Answer> promise;
  auto answer = promise.get_future();
  app->call("main", own_page, "open_agent", shell::Json::object(), [&](shell::Answer a) { promise.set_value(std::move(a)); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = answer.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(std::get<shell::Json>(a.error()), (shell::Json{{"detail", nullptr}, {"reason", "agent-off"}}));
  EXPECT_FALSE(app->has_window("agent"));
  EXPECT_THAT(log.with(""), IsEmpty());
}

TEST_F(Agent, FirstOpeningLoadsTheFullAddressLaterOnesTheRootPage) {
  lm_desktop::agent::set_web(*app, *desktop, Web{url("http://127.0.0.1:4500/session/abc?token=x#top"), false});
  ASSERT_TRUE(open_window());
  auto w = app->window("agent");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, "http://127.0.0.1:4500/session/abc?token=x#top");
  EXPECT_EQ(w->options.title, "Larkmoor: agent on this computer");
  EXPECT_EQ(w->options.size, (shell::Size{960, 800}));
  EXPECT_EQ(w->options.min_size, (shell::Size{600, 480}));
  EXPECT_FALSE(w->options.init_script);
  EXPECT_FALSE(w->options.handlers.page_load);
  EXPECT_TRUE(w->options.handlers.download);
  EXPECT_TRUE(web()->used);

  app->close_window("agent");
  ASSERT_TRUE(open_window());
  EXPECT_EQ(app->window("agent")->url, "http://127.0.0.1:4500/");
}

TEST_F(Agent, AnOpenWindowIsBroughtForwardEvenAfterTheHarnessStopped) {
  lm_desktop::agent::set_web(*app, *desktop, Web{url("http://127.0.0.1:4500/s?t=1"), false});
  ASSERT_TRUE(open_window());
  lm_desktop::agent::set_web(*app, *desktop, std::nullopt);
  app->minimize("agent");

  std::promise<shell::Answer> promise;
  auto answer = promise.get_future();
  app->call("main", own_page, "open_agent", shell::Json::object(), [&](shell::Answer a) { promise.set_value(std::move(a)); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = answer.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, shell::Json(nullptr));
  auto w = app->window("agent");
  EXPECT_EQ(w->unminimized, 1);
  EXPECT_EQ(w->shown, 1);
  EXPECT_EQ(w->focused, 1);
  EXPECT_EQ(w->url, "http://127.0.0.1:4500/s?t=1");  // still the last page
}

TEST_F(Agent, AnOpenWindowFollowsEveryNewPageInFull) {
  lm_desktop::agent::set_web(*app, *desktop, Web{url("http://127.0.0.1:4500/a?t=1"), false});
  ASSERT_TRUE(open_window());
  lm_desktop::agent::set_web(*app, *desktop, Web{url("http://127.0.0.1:4600/b?t=2#x"), false});
  EXPECT_THAT(app->window("agent")->navigations, ElementsAre("http://127.0.0.1:4600/b?t=2#x"));
  EXPECT_TRUE(web()->used);

  app->fail_navigation("the web view is gone");
  lm_desktop::agent::set_web(*app, *desktop, Web{url("http://127.0.0.1:4700/c"), false});
  EXPECT_THAT(log.with("the agent window did not follow the agent"), ElementsAre(HasSubstr("err=\"the web view is gone\"")));
  EXPECT_EQ(web()->url.href(), "http://127.0.0.1:4700/c");  // the page stays recorded
}

TEST_F(Agent, AHarnessStartingWhileTheWindowIsOpenIsShownAtOnce) {
  with_origin("https://org.example.com");
  lm_desktop::agent::set_web(*app, *desktop, Web{url("http://127.0.0.1:4500/old"), false});
  ASSERT_TRUE(open_window());
  run_agent();
  ASSERT_TRUE(running());
  const auto page = report()["page"].get<std::string>();
  EXPECT_THAT(app->window("agent")->navigations, ElementsAre(page));
}

// The agent window's handlers: what happens to each kind of address.
TEST_F(Agent, NavigationHandlerSortsAddresses) {
  RecordingBrowser browser;
  with_main_window();
  with_origin("https://org.example.com");
  auto handlers = lm_desktop::agent::window(app);

  // No page recorded: the loopback is ignored and the scheme logged.
  EXPECT_EQ(handlers.navigation("http://127.0.0.1:4500/session"), shell::Navigation::Stop);
  EXPECT_THAT(log.with("the agent window was asked to go elsewhere; ignored"), ElementsAre(HasSubstr("scheme=http")));

  lm_desktop::agent::set_web(*app, *desktop, Web{url("http://127.0.0.1:4500/session?t=1"), false});
  EXPECT_EQ(handlers.navigation("http://127.0.0.1:4500/other"), shell::Navigation::Go);

  EXPECT_EQ(handlers.navigation("https://org.example.com/projects/1"), shell::Navigation::Stop);
  EXPECT_THAT(shown(), ElementsAre("https://org.example.com/projects/1"));
  EXPECT_EQ(app->window("main")->focused, 1);

  EXPECT_EQ(handlers.navigation("mailto:someone@example.com"), shell::Navigation::Stop);
  ASSERT_TRUE(browser.received(1));
  EXPECT_THAT(browser.urls(), ElementsAre("mailto:someone@example.com"));
}

TEST_F(Agent, NewWindowHandlerNeverOpensASecondWindow) {
  RecordingBrowser browser;
  with_main_window();
  with_origin("https://org.example.com");
  lm_desktop::agent::set_web(*app, *desktop, Web{url("http://127.0.0.1:4500/session?t=1"), false});
  ASSERT_TRUE(open_window());

  app->fire_new_window("agent", "http://127.0.0.1:4500/docs");
  EXPECT_THAT(app->window("agent")->navigations, ElementsAre("http://127.0.0.1:4500/docs"));
  // The window's frames are the harness's page's own: it hears theirs as well.
  EXPECT_TRUE(app->fire_subframe_new_window("agent", "http://127.0.0.1:4500/guide"));
  EXPECT_THAT(app->window("agent")->navigations, ElementsAre("http://127.0.0.1:4500/docs", "http://127.0.0.1:4500/guide"));

  app->fire_new_window("agent", "https://org.example.com/help");
  EXPECT_THAT(shown(), ElementsAre("https://org.example.com/help"));
  EXPECT_EQ(app->window("main")->focused, 1);

  app->fire_new_window("agent", "mailto:someone@example.com");
  ASSERT_TRUE(browser.received(1));

  // Nothing for an address to ignore, not even a log line.
  app->fire_new_window("agent", "ftp://127.0.0.1/");
  EXPECT_THAT(log.with("ignored"), IsEmpty());
  EXPECT_THAT(app->window_labels(), ElementsAre("agent", "main"));
  EXPECT_EQ(app->window("agent")->navigations.size(), 2u);
}

}  // namespace
