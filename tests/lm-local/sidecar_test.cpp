// The harness process against a real Node.js child (tests/fixtures/harness.js) told per test how
// to misbehave. The time limits are passed in short, so that no test waits for long.
#pragma GCC diagnostic ignored "-Wnull-dereference"  // Asio's scheduler, once inlined

#include "lm_local/sidecar.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/proc.hpp"
#include "common/wait.hpp"
#include "common/temp_folder.hpp"
#include "support/log.hpp"

namespace lm_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// The token handed to every harness; the tests check it arrives unchanged, both in the fixture's
// report and in the bearer header of its call to the local API.
const std::string kToken = "dGVzdC10b2tlbi1mb3ItdGhlLWhhcm5lc3MtZml4dHVy";  // 43 characters
// Path of the Node.js fixture, built from the LARKMOOR_FIXTURES macro. It is linked in as the
// built entry, or run directly as the program when a test needs it to see its own arguments.
const fs::path kFixture = fs::path(LARKMOOR_FIXTURES) / "harness.js";

// Unwraps the parse result directly, so it is meant only for literal addresses the tests know to
// be valid.
support::Url url(std::string_view text) { return support::Url::parse(text).value(); }

// The process ids whose parent is this process, zombies included.
std::vector<pid_t> children() {
  // Collected by scanning /proc, so the result is a snapshot: a child that starts or is reaped
  // after the scan is not reflected.
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Skips every /proc entry that is not all digits (such as "self"), since only those name
    // processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string stat = read_file(entry.path() / "stat");
    // The command name sits in parentheses and may itself contain spaces or ')', so the fields are
    // read after the last ')'. An entry whose text has no ')' is skipped.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For a stat text "1234 (node) S 999 ..." the rest is " S 999 ...", which reads as state "S"
    // and parent 999.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // The parent is compared with this process's own id, so grandchildren such as the harness's
    // tools are never listed here.
    if (parent == self) out.push_back(std::stoi(name));
  }
  return out;
}

// Signal 0 probes for existence without delivering anything. Only ESRCH counts as gone, so a
// zombie that has not been collected yet is still "not gone", and EPERM also yields false.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// A runtime of two threads, as the app has several; tasks are awaited with a generous guard so
// that a hang fails the test instead of blocking it.
class Runtime {
 public:
  // The work guard keeps io_.run() from returning while no task is queued; without it both threads
  // would end at once and every later run() would hang until the 30 s guard aborts.
  Runtime() : guard_(asio::make_work_guard(io_)) {
    // Both threads run the same io_context, so handlers of one task may run on either thread and
    // concurrently with another task's handlers.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Joining here makes sure no thread outlives io_, which is destroyed right after this body.
  ~Runtime() { join(); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // A void task has no value to unwrap; its future still rethrows any exception the task ended
    // with.
    if constexpr (std::is_void_v<T>) {
      wait(asio::co_spawn(io_, std::move(task), asio::use_future));
    } else {
      // Spawned tasks hand their result over through a default value first, which a result
      // type does not have.
      auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
      // The optional is always engaged when the wrapped coroutine returns normally; if the task
      // threw, get() rethrows before the dereference.
      return *wait(asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future));
    }
  }

  // Waits until every task has ended, the detached output and waiter tasks included.
  void join() {
    // With the guard gone, run() returns on each thread once no work is left, so this waits for
    // detached tasks too. After it, the threads are finished and run() must not be called again,
    // since nothing would execute the task. A second join does nothing.
    guard_.reset();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  asio::io_context& io() { return io_; }

 private:
  template <typename F>
  static auto wait(F future) {
    // A task that does not finish within 30 s records a failure and aborts the whole test binary.
    // Returning is not possible, because there is no result to hand back and the task would still
    // be running.
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "a task did not finish";
      std::abort();
    }
    return future.get();
  }

  // Declared before guard_ and threads_, so it is built first and destroyed last; the threads are
  // joined in the destructor body before any member goes away.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A harness folder whose built entry is the fixture, told how to behave.
class HarnessFolder {
 public:
  // Each instance gets its own temporary folder. With built set, the fixture is linked as
  // dist/desktop-main.js, so entry detection picks the built form. behaviour.json is what the
  // fixture reads to decide how to misbehave.
  explicit HarnessFolder(const json& behaviour, bool built = true) {
    fs::create_directories(dir());
    if (built) {
      fs::create_directories(dir() / "dist");
      fs::create_symlink(kFixture, dir() / "dist" / "desktop-main.js");
    }
    write_file(dir() / "behaviour.json", behaviour.dump());
  }
  fs::path dir() const { return temp_ / "harness"; }
  // The agent home is deliberately not created here; LaunchContract checks that a start creates
  // it.
  fs::path home() const { return temp_ / "data" / "agent"; }
  // Parses the report the fixture writes once it runs. It fails if no report exists yet, so
  // callers unsure whether the harness ran check reported() first.
  json report() const { return json::parse(read_file(dir() / "report.json")); }
  bool reported() const { return fs::exists(dir() / "report.json"); }
  pid_t pid() const { return report().at("pid").get<pid_t>(); }

  // Fields in order: program, harness folder, home, gateway address, local API address, token,
  // model classes. LaunchContract shows the fourth reaching the harness as LARKMOOR_GATEWAY_URL
  // and the fifth as LARKMOOR_DESKTOP_API. The default program "node" is a bare name.
  SidecarConfig config(fs::path program = "node") const {
    return SidecarConfig{std::move(program), dir(), home(), url("https://cell.example.test/"),
                         url("http://127.0.0.1:9/"), kToken, {}};
  }

 private:
  TempFolder temp_;
};

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // lm_local at debug level lets the harness output, logged at DEBUG by the sidecar, reach the
    // capture. Colour is off so the captured lines compare as plain text.
    support::log::install({*support::log::Filter::parse("lm_local=debug"), support::log::Colour::Off});
    // Every log line from here on is appended to log_ until TearDown detaches the capture, before
    // log_ is destroyed.
    support::log::capture_into(&log_);
  }
  void TearDown() override {
    // Joining first lets the detached output and waiter tasks finish logging and collecting their
    // process. Only then can the child check below expect an empty list.
    runtime_.join();
    support::log::capture_into(nullptr);
    // children() includes zombies, so a harness that was killed but never collected also fails
    // this check.
    EXPECT_THAT(children(), ::testing::IsEmpty()) << "a harness process was left behind";
  }

  // The limit is how long the start may wait for the ready line; most tests keep the 60 s default
  // so a slow Node.js start does not fail them.
  support::Result<Sidecar, SidecarError> start(const SidecarConfig& config, Sidecar::Duration limit = 60s) {
    return runtime_.run(Sidecar::start(config, limit));
  }

  // The descriptors this process has open while no harness runs, once the runtime has opened those
  // it keeps for good (its reactor's).
  std::size_t descriptors_at_rest() {
    // Running one trivial timer task before counting makes a later count, taken after a harness
    // has come and gone, compare like with like.
    runtime_.run([]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 0s);
      co_await timer.async_wait(asio::use_awaitable);
    }());
    return testing_support::open_descriptors();
  }

  // The log once every task has ended.
  const std::vector<std::string>& finished_log() {
    // Because this joins the runtime, it must be the test's last use of runtime_.
    runtime_.join();
    return log_;
  }
  // Matched on the line's end, so whatever prefix the logger puts before the level does not
  // matter.
  static bool has_line(const std::vector<std::string>& log, std::string_view ending) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(ending); });
  }
  // Keeps only the text after the marker, so "... DEBUG lm_local::sidecar: first line" becomes
  // "first line". Lines of other levels or targets are dropped.
  static std::vector<std::string> debug_lines(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    const std::string marker = "DEBUG lm_local::sidecar: ";
    for (const auto& l : log)
      if (auto at = l.find(marker); at != std::string::npos) out.push_back(l.substr(at + marker.size()));
    return out;
  }

  Runtime runtime_;
  std::vector<std::string> log_;
};

// Blocking client on its own io_context, outside the runtime. HTTP/1.0 makes the server close
// after its reply, so reading until end of stream gets the whole answer. The error code absorbs
// the expected end of stream.
std::string fetch_page(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST_F(SidecarTest, ReadyAfterOtherOutputKeepsTheAddressAsAnnounced) {
  // "{url}" is filled in by the fixture with the page it serves, as the expected href below shows.
  HarnessFolder harness(json{{"before", {"first line", "second line"}},
                         {"ready", "larkmoor window: {url}?t=1"},
                         {"after", {"later line"}}});
  auto started = start(harness.config());
  ASSERT_TRUE(started) << started.error().text();
  const std::string page = harness.report().at("page");
  // The recorded address is exactly the text after the prefix, query included; the ready line is
  // not rewritten.
  EXPECT_EQ(started->window().href(), page + "?t=1");
  // The port comes from the parsed address; the page the fixture serves there contains the
  // fixture's marker text.
  EXPECT_THAT(fetch_page(*started->window().port()), HasSubstr("harness fixture"));
  EXPECT_FALSE(started->exited().is_set());

  // The harness here ends by itself once its input closes, so the 20 s limit is never reached.
  runtime_.run(Sidecar::stop_within(std::move(*started), 20s));
  const auto& log = finished_log();
  // Output before and after the ready line is logged at DEBUG in the order printed; the ready line
  // itself is not among these lines.
  EXPECT_THAT(debug_lines(log), ElementsAre("first line", "second line", "later line"));
  // It ended by itself once its input closed, so it was not killed.
  EXPECT_TRUE(has_line(log, "INFO lm_local::sidecar: the harness ended status=\"exit status: 0\""));
}

// Checks what the harness receives: token, command line, working folder, home, and which LARKMOOR_
// and ZUL_ variables reach it and in what order.
TEST_F(SidecarTest, LaunchContract) {
  struct Case {
    std::vector<std::string> model_classes;
    const char* inherited;  // LARKMOOR_MODEL_CLASSES in the app's environment, or none
    std::optional<std::string> expected;
  };
  // Configured model classes are joined with commas and replace any inherited value. Without
  // configured classes, the inherited value passes through unchanged, or the variable stays unset.
  const Case cases[] = {
      {{}, nullptr, std::nullopt},
      {{}, "from,the,app", "from,the,app"},
      {{"a", "b"}, nullptr, "a,b"},
      {{"a", "b"}, "old", "a,b"},
      {{"only"}, nullptr, "only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.value_or("(unset)"));
    // Set in this process's own environment, which the harness inherits.
    if (c.inherited) ::setenv("LARKMOOR_MODEL_CLASSES", c.inherited, 1);
    ::setenv("ZUL_TELEMETRY_DISABLED", "0", 1);  // replaced, not doubled
    // A fresh harness folder per case, so each case reads its own report.
    HarnessFolder harness(json::object());
    auto config = harness.config();
    config.model_classes = c.model_classes;
    // The variables set above are cleared right after the start, before any assertion, so a
    // failing case does not leave them set for the cases and tests that follow.
    auto started = start(config);
    ::unsetenv("LARKMOOR_MODEL_CLASSES");
    ::unsetenv("ZUL_TELEMETRY_DISABLED");
    ASSERT_TRUE(started) << started.error().text();

    json report = harness.report();
    EXPECT_EQ(report.at("token"), kToken);
    // The entry is passed relative to the harness folder, which is the working folder checked
    // below.
    EXPECT_EQ(report.at("cmdline"), json::array({"node", "dist/desktop-main.js"}));
    EXPECT_EQ(report.at("cwd"), harness.dir().string());
    // The home did not exist before the start; the start created it.
    EXPECT_TRUE(fs::is_directory(harness.home()));

    std::vector<std::pair<std::string, std::string>> ours;
    int path_seen = 0;
    // Collected in the order the fixture reported the environment, so the comparison below checks
    // order as well as content.
    for (const auto& pair : report.at("env")) {
      std::string name = pair.at(0);
      if (name == "PATH") ++path_seen;
      if (name.starts_with("LARKMOOR_") || name.starts_with("ZUL_")) ours.emplace_back(name, pair.at(1));
    }
    // PATH from this process is passed on exactly once.
    EXPECT_EQ(path_seen, 1) << "the app's own environment is passed on";
    // The expected order: an inherited model-class variable stays ahead of the added ones, while a
    // configured one comes last. The telemetry variable appears once with "1" although this
    // process had "0".
    std::vector<std::pair<std::string, std::string>> expected;
    if (c.inherited && c.model_classes.empty()) expected.emplace_back("LARKMOOR_MODEL_CLASSES", c.inherited);
    expected.emplace_back("LARKMOOR_DESKTOP_API", "http://127.0.0.1:9/");
    expected.emplace_back("LARKMOOR_GATEWAY_URL", "https://cell.example.test/");
    expected.emplace_back("ZUL_HOME", harness.home().string());
    expected.emplace_back("ZUL_TELEMETRY_DISABLED", "1");
    if (!c.model_classes.empty()) expected.emplace_back("LARKMOOR_MODEL_CLASSES", *c.expected);
    EXPECT_EQ(ours, expected);

    // Stopped inside the loop so each case's harness ends before the next starts.
    runtime_.run(Sidecar::stop_within(std::move(*started), 20s));
  }
}

TEST_F(SidecarTest, AnnouncedAddresses) {
  struct Case {
    json behaviour;
    std::string expected;  // the recorded address ("{page}" the fixture's page), or the refused text
    bool ready;
  };
  const Case cases[] = {
      {{{"ready", "larkmoor window:    {url}  \t "}}, "{page}", true},
      {{{"ready", "larkmoor window: http://127.0.0.1:{port}"}}, "{page}", true},
      {{{"ready_raw", "larkmoor window: {url}\r\n"}}, "{page}", true},
      {{{"ready", "larkmoor window: \xe2\x80\x83{url}#part\xc2\xa0"}}, "{page}#part", true},
      {{{"ready", "larkmoor window: http://0x7f.0.0.1:{port}/"}}, "{page}", true},
      {{{"ready", "larkmoor window: ws://127.0.0.1:{port}/socket"}}, "ws://127.0.0.1:{port}/socket", true},
      {{{"ready", "larkmoor window: http://localhost:5173/"}}, "http://localhost:5173/", false},
      {{{"ready", "larkmoor window: "}}, "", false},
      {{{"ready", "larkmoor window: http://127.0.0.2:5173/"}}, "http://127.0.0.2:5173/", false},
      {{{"ready", "larkmoor window: http://[::1]:5173/"}}, "http://[::1]:5173/", false},
      {{{"ready", "larkmoor window: /index.html"}}, "/index.html", false},
      {{{"ready", "larkmoor window: http://127.0.0.1.example.com/"}}, "http://127.0.0.1.example.com/", false},
      {{{"ready", "larkmoor window: http://127.0.0.1:99999/"}}, "http://127.0.0.1:99999/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour.dump());
    HarnessFolder harness(c.behaviour);
    auto started = start(harness.config());
    // A refused harness may still have reported; when no report exists the placeholders are
    // replaced with empty text.
    const std::string page = harness.reported() ? harness.report().at("page").get<std::string>() : "";
    const std::string port = page.empty() ? "" : page.substr(17, page.size() - 18);
    std::string expected = c.expected;
    // Only the first occurrence is replaced; 6 is the length of both "{page}" and "{port}".
    if (auto at = expected.find("{page}"); at != std::string::npos) expected.replace(at, 6, page);
    if (auto at = expected.find("{port}"); at != std::string::npos) expected.replace(at, 6, port);
    if (c.ready) {
      ASSERT_TRUE(started) << started.error().text();
      EXPECT_EQ(started->window().href(), expected);
      runtime_.run(Sidecar::stop_within(std::move(*started), 20s));
    } else {
      ASSERT_FALSE(started);
      // A refusal must be the NotAnAddress alternative, carrying the trimmed text after the
      // prefix.
      auto* refused = std::get_if<SidecarError::NotAnAddress>(&started.error().value);
      ASSERT_NE(refused, nullptr) << started.error().text();
      EXPECT_EQ(refused->text, expected);
      EXPECT_EQ(started.error().text(), "the harness printed an address that is not one: " + expected);
      // The refused harness was not only killed but also collected before the start returned.
      EXPECT_TRUE(gone(harness.pid()));
    }
  }
}

TEST_F(SidecarTest, LookalikePrefixesAreOrdinaryOutput) {
  // Each variant differs from the prefix in case, spacing or leading space; none may be taken for
  // the ready line.
  const std::vector<std::string> lookalikes{"Larkmoor window: http://127.0.0.1:1/", "larkmoor window:http://127.0.0.1:1/",
                                            " larkmoor window: http://127.0.0.1:1/", "larkmoor  window: x",
                                            "LARKMOOR WINDOW: http://127.0.0.1:1/"};
  HarnessFolder harness(json{{"before", lookalikes}});
  auto started = start(harness.config());
  ASSERT_TRUE(started) << started.error().text();
  // Without a "ready" key the fixture announces its page by itself, and that announcement is the
  // one recorded.
  EXPECT_EQ(started->window().href(), harness.report().at("page"));
  runtime_.run(Sidecar::stop_within(std::move(*started), 20s));
  // All lookalikes were logged as ordinary output, in order.
  EXPECT_EQ(debug_lines(finished_log()), lookalikes);
}

TEST_F(SidecarTest, TheFirstReadyLineDecides) {
  // A refused first ready line ends the start; the valid line that follows is never considered.
  HarnessFolder harness(json{{"ready", "larkmoor window: http://localhost:1/"}, {"after", {"larkmoor window: {url}"}}});
  auto started = start(harness.config());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "the harness printed an address that is not one: http://localhost:1/");
  EXPECT_TRUE(gone(harness.pid()));
}

TEST_F(SidecarTest, FailedStartsLeaveNoProcess) {
  struct Case {
    const char* what;
    json behaviour;
    std::size_t variant;  // index in SidecarError's variant
  };
  // The variant index order these cases rely on: 0 is Start, 1 is Exited, 2 is NotReady. A harness
  // that closes its output but keeps running counts as Exited, and text that is not UTF-8 before
  // the ready line counts as Start.
  const Case cases[] = {
      {"ends without output", {{"exit_before_ready", 0}}, 1},
      {"ends with an error after some output", {{"before", {"starting"}}, {"exit_before_ready", 2}}, 1},
      {"closes its output and keeps running", {{"close_output", true}, {"ignore_input_end", true}}, 1},
      {"stays silent and keeps running", {{"ready", nullptr}, {"ignore_input_end", true}}, 2},
      {"prints text that is not UTF-8", {{"before_hex", "6f6b20ff0a"}, {"ignore_input_end", true}}, 0},
      {"prints a ready line that is not UTF-8",
       {{"before_hex", "6c61726b6d6f6f722077696e646f773a20c0af0a"}, {"ignore_input_end", true}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HarnessFolder harness(c.behaviour);
    // Only the silent harness waits out the limit; the others must fail on their own first, also
    // when a loaded machine starts Node.js slowly.
    const bool silent = c.variant == 2;
    // Only the silent case gets a 1 s limit, which is then checked as the reported limit and in
    // its text.
    auto started = start(harness.config(), silent ? 1s : 60s);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().value.index(), c.variant) << started.error().text();
    if (auto* start_error = std::get_if<SidecarError::Start>(&started.error().value)) {
      // Output that is not UTF-8 is reported as a start failure with this code.
      EXPECT_EQ(start_error->error, std::errc::illegal_byte_sequence);
    }
    if (auto* not_ready = std::get_if<SidecarError::NotReady>(&started.error().value)) {
      EXPECT_EQ(not_ready->limit, 1s);
      // The limit appears in whole seconds in the error text.
      EXPECT_EQ(started.error().text(), "the harness was not ready within 1s");
    }
    // A silent harness on a slow machine may be killed before it could write its report.
    if (harness.reported()) {
      EXPECT_TRUE(gone(harness.pid()));
    }
    // Checked per case, not just at tear down: each failed start must already have collected its
    // harness.
    EXPECT_THAT(children(), ::testing::IsEmpty());
  }
}

TEST_F(SidecarTest, StartFailuresBeforeTheHarnessRuns) {
  HarnessFolder harness(json::object());
  {
    // A program path that does not exist; the error text carries the system's message for the
    // code.
    auto started = start(harness.config(harness.dir() / "no-such-node"));
    ASSERT_FALSE(started);
    auto* error = std::get_if<SidecarError::Start>(&started.error().value);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(started.error().text(), "the harness could not be started: No such file or directory");
  }
  {
    // A bare name that cannot be found on PATH.
    auto started = start(harness.config("no-such-program-on-the-path-3f1e"));
    ASSERT_FALSE(started);
    EXPECT_TRUE(std::holds_alternative<SidecarError::Start>(started.error().value));
  }
  {
    auto config = harness.config();
    // A working folder that does not exist.
    config.dir = harness.dir() / "missing";
    auto started = start(config);
    ASSERT_FALSE(started);
    EXPECT_TRUE(std::holds_alternative<SidecarError::Start>(started.error().value));
  }
  {
    write_file(harness.dir() / "plain", "");
    auto config = harness.config();
    // A home beneath a plain file cannot be created, which also fails the start.
    config.home = harness.dir() / "plain" / "agent";
    auto started = start(config);
    ASSERT_FALSE(started);
    EXPECT_TRUE(std::holds_alternative<SidecarError::Start>(started.error().value));
  }
  // No report means the fixture never ran in any of the four cases.
  EXPECT_FALSE(harness.reported()) << "no harness ever ran";
}

// sidecar::entry picks the built entry only when dist/desktop-main.js resolves to a regular file.
// A folder, a dangling link, no entry or no harness folder at all yield the source arguments.
TEST(SidecarEntry, BuiltEntryOrSourceFiles) {
  const std::vector<std::string> built{"dist/desktop-main.js"};
  const std::vector<std::string> source{"--import", "tsx/esm", "larkmoor/src/desktop-main.ts"};
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a built entry", [](const fs::path& d) { write_file(d / "dist" / "desktop-main.js", ""); }, built},
      {"a link to a built entry",
       [](const fs::path& d) {
         write_file(d / "real.js", "");
         fs::create_symlink(d / "real.js", d / "dist" / "desktop-main.js");
       },
       built},
      {"no built entry", [](const fs::path&) {}, source},
      {"a folder in its place", [](const fs::path& d) { fs::create_directory(d / "dist" / "desktop-main.js"); }, source},
      {"a dangling link in its place",
       [](const fs::path& d) { fs::create_symlink(d / "gone.js", d / "dist" / "desktop-main.js"); }, source},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    // The dist folder exists in every case, so the cases differ only in what stands at the entry's
    // path.
    fs::create_directory(temp / "dist");
    c.make(temp.path());
    EXPECT_EQ(sidecar::entry(temp.path()), c.expected) << c.what;
  }
  EXPECT_EQ(sidecar::entry("/no/such/harness"), source);
}

TEST_F(SidecarTest, WithoutABuiltEntryTheSourceArgumentsArePassed) {
  for (bool folder_in_place : {false, true}) {
    HarnessFolder harness(json::object(), /*built=*/false);
    // A folder at the entry's path is treated like no entry at all.
    if (folder_in_place) fs::create_directories(harness.dir() / "dist" / "desktop-main.js");
    // The fixture runs as the program itself here, so it sees the arguments meant for Node.js.
    auto started = start(harness.config(kFixture));
    ASSERT_TRUE(started) << started.error().text();
    // Through its "#!/usr/bin/env node" line: Node.js, the script, then the arguments.
    EXPECT_EQ(harness.report().at("cmdline"),
              json::array({"node", kFixture.string(), "--import", "tsx/esm", "larkmoor/src/desktop-main.ts"}));
    // The fixture still behaves as a harness here and is stopped like one.
    runtime_.run(Sidecar::stop_within(std::move(*started), 20s));
  }
}

TEST_F(SidecarTest, StopKillsAHarnessThatKeepsRunningAfterTheLimit) {
  HarnessFolder harness(json{{"ignore_input_end", true}});
  auto started = start(harness.config());
  ASSERT_TRUE(started) << started.error().text();
  // Read before the stop, while the report is surely there.
  const pid_t pid = harness.pid();
  auto exited = started->exited();
  // The harness ignores the end of its input, so only the kill after 300 ms can end it.
  runtime_.run(Sidecar::stop_within(std::move(*started), 300ms));
  // The exited flag is set before stop_within returns.
  EXPECT_TRUE(exited.is_set());
  EXPECT_TRUE(gone(pid)) << "collected before the stop returned";
  // Killed on request: the end is not reported as the harness's own.
  EXPECT_FALSE(has_line(finished_log(), "the harness ended status=\"signal: 9 (SIGKILL)\""));
}

TEST_F(SidecarTest, AHarnessThatEndedByItself) {
  struct Case {
    json end;
    const char* status;
  };
  // An ended harness is logged as "exit status: N" for a code and "signal: N (NAME)" for a signal.
  const Case cases[] = {
      {{{"code", 3}}, "exit status: 3"},
      {{{"code", 0}}, "exit status: 0"},
      {{{"signal", "SIGTERM"}}, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HarnessFolder harness(json{{"exit_after_ready", c.end}});
    auto started = start(harness.config());
    ASSERT_TRUE(started) << started.error().text();
    const pid_t pid = harness.pid();
    // Any number of readers learn of the end: the handle itself and copies of its flag.
    using namespace asio::experimental::awaitable_operators;
    // The awaitable && operator waits for all three concurrently, so the handle and two waiters on
    // its flag must all be woken by the one end.
    runtime_.run(started->ended() && started->exited().wait() && started->exited().wait());
    EXPECT_TRUE(started->exited().is_set());
    EXPECT_TRUE(gone(pid));
    // Stopping an ended harness does not wait for its limit.
    runtime_.run(Sidecar::stop_within(std::move(*started), 1h));
  }
  // Checked once after all cases, since the log is complete only after the runtime is joined.
  const auto& log = finished_log();
  for (const auto& c : cases)
    EXPECT_TRUE(has_line(log, std::string("the harness ended status=\"") + c.status + "\"")) << c.status;
}

TEST_F(SidecarTest, ReleasingTheHandleKillsTheHarnessAtOnce) {
  HarnessFolder harness(json{{"ignore_input_end", true}});
  // Kept outside the block so the flag outlives the handle that produced it.
  std::optional<sidecar::Exited> exited;
  pid_t pid = 0;
  {
    auto started = start(harness.config());
    ASSERT_TRUE(started) << started.error().text();
    pid = harness.pid();
    // Copied before the handle goes out of scope; destroying the handle is what kills the harness.
    exited = started->exited();
  }
  // The harness ignores its closed input, so only the kill can end it.
  runtime_.run(exited->wait());
  // The flag copy still reports the end after its handle is gone.
  EXPECT_TRUE(exited->is_set());
  EXPECT_TRUE(gone(pid));
  EXPECT_THAT(children(), ::testing::IsEmpty());
}

TEST_F(SidecarTest, TheHarnessCallsTheLocalApiWithTheToken) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::string request;
  // A one-shot server: it accepts a single connection, reads the head up to the blank line, then
  // reads the rest of the body by its lowercase content-length, answers and closes.
  std::thread server([&] {
    tcp::socket socket = acceptor.accept();
    boost::system::error_code ec;
    auto head = asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    auto length_at = request.find("content-length: ");
    // 16 is the length of "content-length: ". No such header means a length of 0.
    std::size_t length = length_at == std::string::npos ? 0 : std::stoul(request.substr(length_at + 16));
    // read_until may already have read past the head. With a head of 120 bytes, a length of 16 and
    // 130 bytes read, only 6 more are read.
    if (request.size() < head + length) asio::read(socket, asio::dynamic_buffer(request), asio::transfer_exactly(head + length - request.size()), ec);
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                                 "content-length: 17\r\nconnection: close\r\n\r\n{\"folders\": true}")),
                ec);
  });
  HarnessFolder harness(json{{"call", {{"method", "POST"}, {"path", "/v1/model-credential"}, {"body", {{"folder", "/x"}}}}}});
  auto config = harness.config();
  // Points the local API at the server's port, which the system chose when the acceptor bound port
  // 0.
  config.api = url("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
  auto started = start(config);
  // Joined before asserting, so the request text is complete and no longer written by the server
  // thread.
  server.join();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_THAT(request, HasSubstr("POST /v1/model-credential HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr("authorization: Bearer " + kToken + "\r\n"));
  EXPECT_THAT(request, HasSubstr("{\"folder\":\"/x\"}"));
  EXPECT_EQ(harness.report().at("call").at("status"), 200);
  // The plain stop, without an explicit limit.
  runtime_.run(Sidecar::stop(std::move(*started)));
}

// Whether a process has ended: gone, or a zombie nobody has collected yet.
bool ended(pid_t pid) {
  if (gone(pid)) return true;
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  // The state letter follows ") " directly: in "42 (node) Z 1 ...", close + 2 points at "Z". A
  // stat text without ')' counts as not ended.
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

TEST_F(SidecarTest, TheHarnessGetsTheStandardStreamsAndNothingElse) {
  // What a careless library would leave open: descriptors without close-on-exec.
  const int file = ::open("/dev/null", O_RDONLY);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(socket, 0);
  HarnessFolder harness(json::object());
  // This fixture script records the harness's open descriptors in fds.txt.
  auto started = start(harness.config(fs::path(LARKMOOR_FIXTURES) / "node_listing_fds.sh"));
  ::close(file);
  ::close(socket);
  // The two descriptors were closed only after the start returned, so they were open while the
  // harness was spawned.
  ASSERT_TRUE(started) << started.error().text();
  // Only standard input, output and error reach the harness.
  EXPECT_EQ(read_file(harness.dir() / "fds.txt"), "0\n1\n2\n");
  runtime_.run(Sidecar::stop_within(std::move(*started), 20s));
}

// However the harness ends, the tools it started end with it, also one that holds its output
// open, and the app keeps none of its descriptors: its output task has closed the pipe.
TEST_F(SidecarTest, NothingOfTheHarnessOutlivesItsEnd) {
  enum class End { Itself, Stopped, Released };
  struct Case {
    const char* how;
    json behaviour;
    End end;
    // Only the "past the limit" case shortens it, so that case's kill comes quickly.
    Sidecar::Duration limit = 60s;  // of the stop
  };
  // Its tool keeps the harness's output open, so the pipe does not close when the harness ends.
  const json holds_output = {{"keeps_output", true}};
  const Case cases[] = {
      {"crashes", {{"grandchild", holds_output}, {"exit_after_ready", {{"signal", "SIGKILL"}}}}, End::Itself},
      {"ends with an error", {{"grandchild", holds_output}, {"exit_after_ready", {{"code", 3}}}}, End::Itself},
      {"ends once its input closes", {{"grandchild", holds_output}}, End::Stopped},
      {"is stopped past the limit",
       {{"grandchild", holds_output}, {"ignore_input_end", true}, {"ignore_sigterm", true}}, End::Stopped, 300ms},
      {"is released", {{"grandchild", holds_output}, {"ignore_input_end", true}}, End::Released},
      {"is released, its tool on the null device", {{"grandchild", {{"detached", false}}}, {"ignore_input_end", true}},
       End::Released},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Counted anew before each case, so descriptors from earlier cases do not skew it.
    const auto descriptors = descriptors_at_rest();
    HarnessFolder harness(c.behaviour);
    auto started = start(harness.config());
    ASSERT_TRUE(started) << started.error().text();
    // The tool is a grandchild, so children() does not see it; it is tracked by the pid in the
    // report.
    const pid_t tool = harness.report().at("grandchild").get<pid_t>();
    auto exited = started->exited();
    switch (c.end) {
      case End::Itself:
        // The handle is stopped only after the harness has ended, so this stop does not wait for
        // its limit.
        runtime_.run(started->ended());
        runtime_.run(Sidecar::stop_within(std::move(*started), c.limit));
        break;
      case End::Stopped:
        runtime_.run(Sidecar::stop_within(std::move(*started), c.limit));
        break;
      case End::Released:
        { auto released = std::move(*started); }
        // Dropping the handle kills the harness; the copied flag tells when that kill has been
        // observed.
        runtime_.run(exited.wait());
        break;
    }
    EXPECT_TRUE(exited.is_set());
    // Polled rather than checked once, since the tools end shortly after the harness, not at the
    // same moment.
    EXPECT_TRUE(testing_support::eventually([&] { return testing_support::running_in(harness.dir()).empty(); }))
        << "the harness's tool outlived it";
    // Equal counts mean the output pipe was closed even though the tool held its write end.
    EXPECT_TRUE(testing_support::eventually([&] { return testing_support::open_descriptors() == descriptors; }))
        << testing_support::open_descriptors() << " descriptors open, " << descriptors << " before the start";
    // Cleans up a surviving tool so a failed case does not leave it behind for later cases;
    // zombies are left alone.
    if (!ended(tool)) ::kill(tool, SIGKILL);
  }
}

// A start waits for the ready line no longer than the harness runs, whatever the tools it started
// hold open; what the harness wrote before its end still counts.
TEST_F(SidecarTest, AStartEndsAsSoonAsTheHarnessHasEnded) {
  struct Case {
    const char* how;
    json behaviour;
    bool ready;
  };
  const json holds_output = {{"keeps_output", true}};
  // Each harness has a tool holding its output, so the pipe never closes: the start must notice
  // the process's end itself.
  const Case cases[] = {
      {"ends before its ready line", {{"grandchild", holds_output}, {"before", {"starting"}}, {"exit_before_ready", 1}},
       false},
      {"ends in the middle of a line", {{"grandchild", holds_output}, {"before_hex", "6c61726b"}, {"exit_before_ready", 0}},
       false},
      {"announces its page and ends at once", {{"grandchild", holds_output}, {"exit_after_ready", {{"code", 0}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const auto descriptors = descriptors_at_rest();
    HarnessFolder harness(c.behaviour);
    // Far beyond the guard of a task: a start that waited for its limit fails the test there.
    auto started = start(harness.config(), 1h);
    if (c.ready) {
      ASSERT_TRUE(started) << started.error().text();
      EXPECT_EQ(started->window().href(), harness.report().at("page"));
      runtime_.run(started->ended());
      runtime_.run(Sidecar::stop_within(std::move(*started), 1h));
    } else {
      ASSERT_FALSE(started);
      // Ending before the ready line, even in the middle of a line, is reported as Exited.
      EXPECT_TRUE(std::holds_alternative<SidecarError::Exited>(started.error().value)) << started.error().text();
    }
    EXPECT_TRUE(testing_support::eventually([&] { return testing_support::running_in(harness.dir()).empty(); }))
        << "the harness's tool outlived it";
    EXPECT_TRUE(testing_support::eventually([&] { return testing_support::open_descriptors() == descriptors; }));
  }
}

// Lines over the limit, before and after the ready line: each is logged cut to the limit, less a
// character the limit would split, and never taken for the ready line.
TEST_F(SidecarTest, LinesOverTheLimitAreCut) {
  // Examples use the limit symbolically: with a limit of 10 and three-byte characters, three whole
  // characters fill 9 bytes and the fourth would split, so 9 bytes are logged.
  const std::size_t limit = sidecar::line_limit;
  const std::string lookalike = "larkmoor window: http://127.0.0.1:1/?";
  auto repeated = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    json line;
    std::string logged;
  };
  // Exactly the limit, one byte over, both with a CRLF ending, an over-limit line that starts like
  // the ready line, and multi-byte fills that the cut must not split.
  const Case before[] = {
      {{{"bytes", limit}}, std::string(limit, 'x')},
      {{{"bytes", limit + 1}}, std::string(limit, 'x')},
      {{{"bytes", limit}, {"end", "\r\n"}}, std::string(limit, 'x')},
      {{{"bytes", limit + 1}, {"end", "\r\n"}}, std::string(limit, 'x')},
      {{{"start", lookalike}, {"bytes", limit + 100}}, lookalike + std::string(limit - lookalike.size(), 'x')},
      // 349,526 characters of three bytes would end one byte past the limit.
      {{{"fill", "\xe2\x82\xac"}, {"bytes", 3 * (limit / 3 + 10)}}, repeated("\xe2\x82\xac", limit / 3)},
      {{{"fill", "\xc3\xa9"}, {"bytes", limit + 2}}, repeated("\xc3\xa9", limit / 2)},
  };
  json before_long = json::array();
  std::vector<std::string> expected;
  for (const auto& c : before) {
    before_long.push_back(c.line);
    expected.push_back(c.logged);
  }
  // The long line after the ready line is three times the limit; the line after it must still
  // arrive whole, so reading picks up again at the next newline.
  HarnessFolder harness(json{{"before_long", before_long},
                             {"after_long", {{{"bytes", 3 * limit}}}},
                             {"after", {"the next line"}}});
  // Appended in output order after the lines printed before the ready line.
  expected.push_back(std::string(limit, 'x'));
  expected.push_back("the next line");

  auto started = start(harness.config());
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->window().href(), harness.report().at("page"));
  runtime_.run(Sidecar::stop_within(std::move(*started), 20s));
  const auto logged = debug_lines(finished_log());
  // Asserted first so the loop below never indexes past either vector.
  ASSERT_EQ(logged.size(), expected.size());
  for (std::size_t i = 0; i < logged.size(); ++i) {
    // Compared whole but reported by size: a failure should not print megabytes.
    EXPECT_TRUE(logged[i] == expected[i]) << "line " << i << ": " << logged[i].size() << " bytes logged, "
                                          << expected[i].size() << " expected";
  }
}

// A line of hundreds of MiB costs the app about the limit, at its peak and afterwards.
TEST_F(SidecarTest, MemoryStaysBoundedWhateverTheHarnessPrints) {
  // Memory figures are in KiB, so this is one MiB.
  constexpr long mib = 1024;  // in KiB
  // 256 << 20 bytes is 256 MiB in one line, followed by an ordinary line and a clean exit.
  HarnessFolder harness(json{{"after_long", {{{"bytes", std::size_t{256} << 20}}}},
                             {"after", {"after the long line"}},
                             {"exit_after_ready", {{"code", 0}}}});
  // Without a resettable peak, VmHWM could reflect earlier tests, so the peak check below is
  // skipped.
  const bool peak_known = testing_support::reset_peak_memory();
  const long before = testing_support::memory_kib("VmRSS");
  auto started = start(harness.config());
  ASSERT_TRUE(started) << started.error().text();
  // The harness ends once the pipe has taken its last line.
  runtime_.run(started->ended());
  runtime_.run(Sidecar::stop_within(std::move(*started), 20s));
  const auto logged = debug_lines(finished_log());
  ASSERT_EQ(logged.size(), 2u);
  // Only the first line_limit bytes of the long line were kept and logged.
  EXPECT_TRUE(logged[0] == std::string(sidecar::line_limit, 'x')) << logged[0].size() << " bytes logged";
  EXPECT_EQ(logged[1], "after the long line");

  // Generous bounds: the line itself is 256 MiB.
  if (peak_known) {
    EXPECT_LT(testing_support::memory_kib("VmHWM") - before, 64 * mib) << "at the peak";
  }
  EXPECT_LT(testing_support::memory_kib("VmRSS") - before, 32 * mib) << "kept afterwards";
}

TEST_F(SidecarTest, OutputThatIsNotUtf8AfterTheReadyLineIsLoggedAndReadingGoesOn) {
  // "bad", a lone continuation byte, " line"; then a broken sequence; then a line after them.
  HarnessFolder harness(json{{"after_hex", "626164ff206c696e650ae282206f6b0a"}, {"after", {"next line"}}});
  auto started = start(harness.config());
  ASSERT_TRUE(started) << started.error().text();
  runtime_.run(Sidecar::stop_within(std::move(*started), 20s));
  const auto& log = finished_log();
  // Each bad run shows up as one substituted sequence with the rest of its line kept, and the line
  // after them is read normally.
  EXPECT_THAT(debug_lines(log), ElementsAre("bad\xef\xbf\xbd line", "\xef\xbf\xbd ok", "next line"));
  // Still reading when its input closed, it ended by itself instead of on a broken pipe.
  EXPECT_TRUE(has_line(log, "the harness ended status=\"exit status: 0\""));
}

TEST_F(SidecarTest, ARelativeProgramIsTakenFromTheAppsWorkingFolder) {
  // "./" and a path from this process's working folder, not from the harness folder it runs in.
  const fs::path relative = fs::path(".") / fs::relative(kFixture, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  HarnessFolder harness(json::object());
  auto started = start(harness.config(relative));
  ASSERT_TRUE(started) << started.error().text();
  // The harness still runs in its own folder; the successful start shows the program path was
  // resolved before that change of folder.
  EXPECT_EQ(harness.report().at("cwd"), harness.dir().string());
  runtime_.run(Sidecar::stop_within(std::move(*started), 20s));
}

TEST(SidecarErrorText, Texts) {
  struct Case {
    SidecarError error;
    const char* text;
  };
  // NotReady texts show whole seconds, so 2500 ms reads as "2s", and ready_limit reads as 120s.
  // Start texts carry the error code's message.
  const Case cases[] = {
      {{SidecarError::Start{std::make_error_code(std::errc::permission_denied)}},
       "the harness could not be started: Permission denied"},
      {{SidecarError::Exited{}}, "the harness stopped before it was ready"},
      {{SidecarError::NotReady{sidecar::ready_limit}}, "the harness was not ready within 120s"},
      {{SidecarError::NotReady{2500ms}}, "the harness was not ready within 2s"},
      {{SidecarError::NotAnAddress{"http://localhost:5173/"}},
       "the harness printed an address that is not one: http://localhost:5173/"},
      {{SidecarError::NotAnAddress{""}}, "the harness printed an address that is not one: "},
  };
  // An empty NotAnAddress text still yields the full sentence, ending after its colon and space.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace lm_local
