/*
 * Tests the desktop command table as called from the app's own page: connecting to an organization
 * address, reading the current address, opening the organization, the sign-in buttons and the
 * agent and folder commands. The Commands fixture installs the commands as the app's hooks, gives
 * the desktop an HTTP client with short timeouts, points the settings file into a temporary folder
 * and opens the main window. A cell fixture serves the organization's HTTP side, and tests
 * override its /auth/providers answer case by case. call() blocks until the command's answer
 * callback fires, and refusal() turns any answer into JSON, so one EXPECT_EQ can check the reason
 * and origin together. Most tests also check what a command leaves behind: the settings file, the
 * log, the sign-in attempt and the shown pages.
 */
#include "lm_desktop/commands.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "app_fixture.hpp"
#include "common/cell_fixture.hpp"
#include "common/file_size_limit.hpp"
#include "helpers.hpp"
#include "lm_desktop/settings.hpp"
#include "lm_desktop/window_sign_in.hpp"
#include "lm_local/local.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

using namespace testing_helpers;

namespace {

// Page address every call() names as its caller; OnlyTheAppsOwnPagesReachTheTable shows that a
// call from another origin is refused by the ACL before the table runs.
constexpr const char* own_page = "larkmoor://localhost/index.html";

class Commands : public AppFixture {
 protected:
  Commands() {
    // The command table captures app, and must be installed before any call reaches it.
    app->set_hooks({.commands = lm_desktop::commands(app)});
    support::http::Options options;
    // Short limits make the unreachable cases end within seconds; tests that need other limits
    // replace desktop->client with their own.
    options.connect_timeout = std::chrono::seconds(2);
    options.timeout = std::chrono::seconds(5);
    desktop->client = *support::http::Client::create(options);
    // Keeping the settings file under the temporary folder means every test starts with no saved
    // organization and never touches a real configuration.
    desktop->settings_file = dir.path() / "config" / "com.larkmoor.desktop" / "settings.json";
    with_main_window();
  }

  // A call from the app's own page, waiting for its answer however it comes.
  shell::Answer call(std::string name, shell::Json args = shell::Json::object()) {
    // The promise sits behind a shared_ptr that the callback holds, because after a timeout this
    // frame returns while the app may still call the callback later.
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto answer = promise->get_future();
    app->call("main", own_page, std::move(name), std::move(args),
              [promise](shell::Answer a) { promise->set_value(std::move(a)); });
    // The 20-second bound turns a command that never answers into a failed test instead of a hung
    // one; ADD_FAILURE records the failure and lets the test go on.
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      // Comes back through refusal() as "text no answer", so the caller's expectation fails with a
      // readable value.
      return support::Err(shell::Rejection(std::string("no answer")));
    }
    return answer.get();
  }
  shell::Answer connect(std::string address) { return call("connect", {{"address", std::move(address)}}); }

  // The local services, which connecting moves to the organization.
  void with_local() {
    // Builds the local services with the desktop's own client, a sign-in agent bound to app, and a
    // folders file in the temporary folder. The ASSERT_TRUE only leaves this helper, so a test
    // that needs local must not rely on it having stopped the test.
    auto local = lm_local::Local::create(desktop->client, std::make_shared<lm_desktop::agent::WindowSignIn>(app),
                                         dir.path() / "folders.json");
    ASSERT_TRUE(local);
    desktop->local = *local;
  }

  // Flattens an answer so it can be compared with an expected refusal. A success becomes the
  // string "answered <dump>", which can never equal a refusal object. A JSON error is returned as
  // it is, and a text error gets the prefix "text ". For example, the error "Command x not allowed
  // by ACL" becomes "text Command x not allowed by ACL".
  static shell::Json refusal(const shell::Answer& a) {
    if (a.has_value()) return "answered " + a->dump();
    if (auto* j = std::get_if<shell::Json>(&a.error())) return *j;
    return "text " + std::get<std::string>(a.error());
  }
  // The shape of a connect refusal. Tests pass null as origin for the empty, invalid and insecure
  // cases; for not-an-organization and unreachable they pass the origin that was tried.
  static shell::Json not_connected(const char* reason, shell::Json origin) {
    return {{"origin", std::move(origin)}, {"reason", reason}};
  }

  TempFolder dir;
  testing_support::CellFixture cell;
};

TEST_F(Commands, AnOrganizationAnswersProvidersWithAJsonArray) {
  using namespace std::string_literals;
  // Only a 200 whose body is one JSON array, with nothing around it but white space, connects. The
  // s suffix on some bodies keeps their zero bytes, which a plain C string literal would cut
  // short. A 302 or 404 is refused even with "[]" as its body.
  struct Case {
    unsigned status;
    std::string body;
    bool connects;
  } cases[] = {
      {200, "[]", true},
      {200, R"([{"id":"password","name":"Password"},{"id":"oidc"}])", true},
      {200, " \r\n[1, \"x\", {\"a\": [null]}]\t\n", true},
      {200, R"([{"id":"a","id":"b"}])", true},  // what the elements hold is the cell's business
      {200, "{}", false},
      {200, "null", false},
      {200, "[] trailing", false},
      {200, "[]\0garbage"s, false},  // a zero byte ends nothing
      {200, "[]\0"s, false},
      {200, "[\"a\0b\"]"s, false},  // nor is it a character of a string
      {200, "\xEF\xBB\xBF[]", false},  // a byte-order mark is not white space
      {200, "", false},
      {200, "<!doctype html><title>Welcome</title>", false},
      {302, "[]", false},
      {404, "[]", false},
  };
  // Each override serves one answer ("times": 1), so no case sees the answer set up for the case
  // before it.
  for (const auto& c : cases) {
    cell.override({{"path", "/auth/providers"}, {"status", c.status}, {"body", c.body}, {"times", 1}});
    auto answer = connect(cell.origin());
    if (c.connects) {
      ASSERT_TRUE(answer.has_value()) << c.body << " " << refusal(answer);
      // A successful connect answers JSON null.
      EXPECT_EQ(*answer, nullptr);
    } else {
      EXPECT_EQ(refusal(answer), not_connected("not-an-organization", cell.origin())) << c.status << " " << c.body;
    }
  }
}

// An answer whose head arrived is an answer, even when its body cannot be read: not an
// organization, and nothing to log. Only an answer that never came is "unreachable".
TEST_F(Commands, AnAnswerWhoseBodyCannotBeReadIsNotAnOrganization) {
  // A 1-second total timeout puts the 4000 ms stalls well past the limit, while the 5-second
  // connect timeout keeps connecting itself from failing first.
  support::http::Options options;
  options.connect_timeout = std::chrono::seconds(5);
  options.timeout = std::chrono::seconds(1);
  desktop->client = *support::http::Client::create(options);
  struct Case {
    const char* name;
    std::string raw;
    int stall_ms;
    const char* reason;
  } cases[] = {
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[]", 0, "not-an-organization"},
      {"broken chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n", 0,
       "not-an-organization"},
      {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[]", 0, "not-an-organization"},
      {"body stalls past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[", 4000, "not-an-organization"},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n", 0, "unreachable"},
      {"head stalls past the limit", "HTTP/1.1 200 OK\r\n", 4000, "unreachable"},
  };
  for (const auto& c : cases) {
    // "raw" sends these exact bytes as the whole response, and stall_ms holds the connection open
    // after them.
    cell.override({{"path", "/auth/providers"}, {"raw", c.raw}, {"stall_ms", c.stall_ms}, {"times", 1}});
    // A fresh capture for each case, so the log check sees only that case's lines.
    LogCapture log;
    EXPECT_EQ(refusal(connect(cell.origin())), not_connected(c.reason, cell.origin())) << c.name;
    const auto logged = log.with("lm_desktop");
    // Only an answer with no readable head is "unreachable" and is logged, as a single INFO line;
    // an answer with a head but an unreadable body logs nothing.
    if (std::string_view(c.reason) == "unreachable") {
      ASSERT_EQ(logged.size(), 1u) << c.name;
      EXPECT_NE(logged[0].find("INFO lm_desktop: no answer err="), std::string::npos) << logged[0];
    } else {
      // The message after << is only built when the expectation fails, which means logged is not
      // empty, so front() has an element to return.
      EXPECT_TRUE(logged.empty()) << c.name << ": " << logged.front();
    }
  }
  // After a run of nothing but refusals there is still no origin and no settings file.
  EXPECT_FALSE(desktop->origin());
  EXPECT_FALSE(std::filesystem::exists(desktop->settings_file));
}

// A refusal of any kind leaves the organization already known as it was: origin, file,
// attempt, window and local services.
TEST_F(Commands, ARefusalLeavesAKnownOrganizationAsItWas) {
  // Local services are made before the first connect, so that connect moves them to the
  // organization the snapshot below records.
  with_local();
  ASSERT_TRUE(connect(cell.origin()).has_value());
  const auto credentials_before = desktop->local->credentials();
  const auto file_before = support::files::read_all(desktop->settings_file, lm_desktop::settings::size_limit);
  ASSERT_TRUE(file_before);
  const auto attempt_before = desktop->sign_ins.get().attempt;
  const auto shown_before = shown();

  testing_support::CellFixture other;
  // This override sets no "times", so it keeps answering "{}" until the next override replaces it.
  other.override({{"path", "/auth/providers"}, {"status", 200}, {"body", "{}"}});
  LogCapture log;
  EXPECT_EQ(refusal(connect(other.origin())), not_connected("not-an-organization", other.origin()));
  EXPECT_TRUE(log.with("lm_desktop").empty()) << log.with("lm_desktop").front();
  // "drop" gives no answer at all, which must be reported as unreachable.
  other.override({{"path", "/auth/providers"}, {"drop", true}});
  EXPECT_EQ(refusal(connect(other.origin())), not_connected("unreachable", other.origin()));
  // The insecure refusal comes before any request is sent, so its origin is null.
  EXPECT_EQ(refusal(connect("http://example.com")), not_connected("insecure", nullptr));

  // Each of the three refusals must leave the origin, the file bytes, the attempt number, the
  // shown pages and the local services' origin and credentials exactly as they were.
  ASSERT_TRUE(desktop->origin());
  EXPECT_EQ(desktop->origin()->href(), cell.origin());
  const auto file_after = support::files::read_all(desktop->settings_file, lm_desktop::settings::size_limit);
  ASSERT_TRUE(file_after);
  EXPECT_EQ(*file_after, *file_before);
  EXPECT_EQ(desktop->sign_ins.get().attempt, attempt_before);
  EXPECT_EQ(shown(), shown_before);
  EXPECT_EQ(desktop->local->origin()->href(), cell.origin());
  EXPECT_EQ(desktop->local->credentials(), credentials_before);
}

TEST_F(Commands, AProvidersAnswerIsTakenOnlyUpToTheClientsLimit) {
  // The app's own client, with room for a large answer on a loaded machine.
  support::http::Options options;
  options.timeout = std::chrono::seconds(60);
  desktop->client = *support::http::Client::create(options);
  // The limit is read from a default Options rather than hard-coded; the check below pins it at 16
  // MiB, that is 16777216 bytes.
  const std::size_t limit = options.max_body;
  EXPECT_EQ(limit, 16u * 1024 * 1024);
  struct Case {
    std::size_t bytes;
    bool chunked;  // no Content-Length: the limit is found while reading
    bool connects;
  } cases[] = {
      {limit, false, true},
      {limit, true, true},
      {limit + 1, false, false},
      {limit + 1, true, false},
  };
  for (const auto& c : cases) {
    // array_bytes makes the cell send a JSON array of that many bytes. The cases check both limit
    // bytes and limit + 1 bytes, with a Content-Length header and without one.
    cell.override({{"path", "/auth/providers"}, {"status", 200}, {"array_bytes", c.bytes}, {"chunked", c.chunked}, {"times", 1}});
    LogCapture log;
    auto answer = connect(cell.origin());
    if (c.connects) {
      EXPECT_TRUE(answer.has_value()) << c.bytes << " " << refusal(answer);
    } else {
      // The organization answered; its body cannot be taken, so it shows no organization.
      EXPECT_EQ(refusal(answer), not_connected("not-an-organization", cell.origin())) << c.bytes << " " << c.chunked;
      // A body over the limit still means the organization answered, so nothing is logged as "no
      // answer".
      EXPECT_TRUE(log.with("no answer").empty());
    }
  }
}

TEST_F(Commands, TypedTextsThatAreNoOrganizationAddress) {
  struct Case {
    const char* typed;
    shell::Json refusal;
  } cases[] = {
      {"   ", not_connected("empty", nullptr)},
      {"", not_connected("empty", nullptr)},
      {"ftp://org.example.com", not_connected("invalid", nullptr)},
      {"https://user:pw@org.example.com", not_connected("invalid", nullptr)},
      {"http://org.example.com", not_connected("insecure", nullptr)},
      {"http://192.168.1.20:8080", not_connected("insecure", nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(connect(c.typed)), c.refusal) << c.typed;
  // The dump has its keys in sorted order, so "origin" comes before "reason".
  EXPECT_EQ(refusal(connect("")).dump(), R"({"origin":null,"reason":"empty"})");  // keys sorted
  // A refusal changes nothing.
  EXPECT_FALSE(std::filesystem::exists(desktop->settings_file));
  EXPECT_FALSE(desktop->origin());
  // Attempt 0 and no requests at the cell show that these refusals happen before any network
  // traffic.
  EXPECT_EQ(desktop->sign_ins.get().attempt, 0u);
  EXPECT_TRUE(cell.requests().empty());
}

TEST_F(Commands, NobodyAnswersAtAHostThatDoesNotResolve) {
  LogCapture log;
  // The refusal's origin keeps only scheme, host and port, so "/some/path" is dropped.
  auto answer = connect("http://nothing.test:9/some/path");
  EXPECT_EQ(refusal(answer), not_connected("unreachable", "http://nothing.test:9/"));
  auto lines = log.with("no answer");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO lm_desktop: no answer err="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("origin=http://nothing.test:9/"), std::string::npos) << lines[0];
  EXPECT_FALSE(desktop->origin());
}

TEST_F(Commands, NoAnswerAtAllIsUnreachable) {
  cell.override({{"path", "/auth/providers"}, {"drop", true}});
  EXPECT_EQ(refusal(connect(cell.origin())), not_connected("unreachable", cell.origin()));
}

TEST_F(Commands, ConnectingKeepsTheOriginAndShowsIt) {
  // A sign-in under way before connecting, so the test can check that connect drops it and leaves
  // the sign-in state Idle.
  desktop->sign_ins.with([](auto& s) { s.current = lm_desktop::sign_in::Beginning{*support::Url::parse("http://127.0.0.1:9/auth/login"), 0}; });
  // The typed address keeps only scheme, host and port.
  auto answer = connect(cell.origin() + "some/page?q=1#top");
  ASSERT_TRUE(answer.has_value()) << refusal(answer);

  const std::string origin = cell.origin();
  auto bytes = support::files::read_all(desktop->settings_file, lm_desktop::settings::size_limit);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\n  \"origin\": \"" + origin + "\"\n}");
  // 18 is the 15 bytes of the opening brace, newline, two spaces, "origin", colon, space and
  // opening quote, plus the 3 bytes of the closing quote, newline and brace.
  EXPECT_EQ(bytes->size(), origin.size() + 18);
  // Nothing but the file is left in its folder.
  std::vector<std::string> names;
  // Only settings.json may remain, so no temporary file from the write is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(desktop->settings_file.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});

  ASSERT_TRUE(desktop->origin());
  EXPECT_EQ(desktop->origin()->href(), origin);
  auto sign_ins = desktop->sign_ins.get();
  // Connecting numbers a new sign-in attempt, so the first connect brings the counter from 0 to 1.
  EXPECT_EQ(sign_ins.attempt, 1u);
  EXPECT_TRUE(std::holds_alternative<lm_desktop::sign_in::Idle>(sign_ins.current));
  EXPECT_EQ(shown(), std::vector<std::string>{origin});
  EXPECT_EQ(lm_desktop::settings::read(desktop->settings_file)->href(), origin);

  // current_address gives the origin without its final "/".
  auto current = call("current_address");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, origin.substr(0, origin.size() - 1));
}

TEST_F(Commands, ConnectingAgainToTheSameOrAnotherOrganization) {
  ASSERT_TRUE(connect(cell.origin()).has_value());
  // The file is removed so that the next connect must write it again even though the origin is the
  // same.
  std::filesystem::remove(desktop->settings_file);
  desktop->sign_ins.with([](auto& s) { s.current = lm_desktop::sign_in::Beginning{*support::Url::parse("http://127.0.0.1:9/auth/login"), 0}; });

  // The same origin: written again, the attempt dropped and numbered on, shown again.
  ASSERT_TRUE(connect(cell.origin()).has_value());
  EXPECT_TRUE(std::filesystem::exists(desktop->settings_file));
  // Each connect numbers a new attempt, the same origin included: 2 here, and 3 after the connect
  // to the other organization.
  EXPECT_EQ(desktop->sign_ins.get().attempt, 2u);
  EXPECT_TRUE(std::holds_alternative<lm_desktop::sign_in::Idle>(desktop->sign_ins.get().current));
  EXPECT_EQ(shown().size(), 2u);

  // Another organization replaces the origin and the file.
  testing_support::CellFixture other;
  ASSERT_TRUE(connect(other.origin()).has_value());
  EXPECT_EQ(desktop->origin()->href(), other.origin());
  EXPECT_EQ(lm_desktop::settings::read(desktop->settings_file)->href(), other.origin());
  EXPECT_EQ(shown().back(), other.origin());
  EXPECT_EQ(desktop->sign_ins.get().attempt, 3u);
}

TEST_F(Commands, ConnectingToAnotherOrganizationMovesTheLocalServices) {
  with_local();

  ASSERT_TRUE(connect(cell.origin()).has_value());
  ASSERT_TRUE(desktop->local->origin());
  EXPECT_EQ(desktop->local->origin()->href(), cell.origin());
  const auto first = desktop->local->credentials();

  // The same organization keeps the services' credentials (and their cache).
  ASSERT_TRUE(connect(cell.origin()).has_value());
  // Reconnecting to the same origin must leave the credentials as they were; a different
  // organization must change them.
  EXPECT_EQ(desktop->local->credentials(), first);

  testing_support::CellFixture other;
  ASSERT_TRUE(connect(other.origin()).has_value());
  EXPECT_EQ(desktop->local->origin()->href(), other.origin());
  EXPECT_NE(desktop->local->credentials(), first);
}

TEST_F(Commands, AnAddressThatCannotBeSavedStillConnects) {
  // An old organization on disk, and no room to write a new file beside it.
  auto old = support::Url::parse("https://old.example.com/");
  ASSERT_TRUE(lm_desktop::settings::save(desktop->settings_file, *old));
  LogCapture log;

  auto answer = [&] {
    // A 4-byte file size limit is too small for a settings file. It only lives inside the lambda,
    // so the reads below run without it.
    testing_support::FileSizeLimit full(4);
    return connect(cell.origin());
  }();
  ASSERT_TRUE(answer.has_value()) << refusal(answer);
  auto lines = log.with("the address was not saved");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR lm_desktop: the address was not saved err="), std::string::npos) << lines[0];
  EXPECT_EQ(desktop->origin()->href(), cell.origin());
  EXPECT_EQ(shown(), std::vector<std::string>{cell.origin()});
  // The next start still knows the old organization.
  EXPECT_EQ(lm_desktop::settings::read(desktop->settings_file)->href(), "https://old.example.com/");
}

TEST_F(Commands, ASettingsFileTooLargeToReadIsKeptAndTheAddressNotSaved) {
  std::filesystem::create_directories(desktop->settings_file.parent_path());
  std::ofstream(desktop->settings_file) << "{";
  // A file one byte over the read limit; connect still succeeds, logs "is larger than", and leaves
  // the file at that size.
  std::filesystem::resize_file(desktop->settings_file, lm_desktop::settings::size_limit + 1);
  LogCapture log;
  auto answer = connect(cell.origin());
  ASSERT_TRUE(answer.has_value()) << refusal(answer);
  auto lines = log.with("the address was not saved");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("is larger than"), std::string::npos) << lines[0];
  EXPECT_EQ(desktop->origin()->href(), cell.origin());
  EXPECT_EQ(std::filesystem::file_size(desktop->settings_file), lm_desktop::settings::size_limit + 1);
}

TEST_F(Commands, ASaveKilledHalfwayLeavesAFileThatReads) {
  auto a = *support::Url::parse("https://a.example.com/");
  // b's long host makes its file much larger than a's, so a write cut partway through would not
  // read back as either address.
  auto b = *support::Url::parse("https://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.example.com:8443/");
  ASSERT_TRUE(lm_desktop::settings::save(desktop->settings_file, a));
  // In each round a child saves a and b in turn without stopping and is killed after 500 + round ×
  // 300 µs, that is 500 µs in round 0 up to 6200 µs in round 19; the file left behind must still
  // read as a or b.
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop never ends, so the child runs only until SIGKILL and never returns into the test.
      for (int i = 0;; ++i) (void)lm_desktop::settings::save(desktop->settings_file, i % 2 ? a : b);
    }
    ::usleep(static_cast<useconds_t>(500 + round * 300));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto read = lm_desktop::settings::read(desktop->settings_file);
    ASSERT_TRUE(read) << "round " << round;
    EXPECT_TRUE(read->href() == a.href() || read->href() == b.href());
  }
}

TEST_F(Commands, CurrentAddressAndOpenOrganizationWithoutAnOrganization) {
  auto current = call("current_address");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, nullptr);
  auto opened = call("open_organization");
  ASSERT_TRUE(opened.has_value());
  // With no origin, open_organization shows the app's own connect view instead of an organization
  // page.
  EXPECT_EQ(shown(), std::vector<std::string>{"larkmoor://localhost/index.html?view=connect"});

  with_origin("http://localhost:5173/");
  // current_address drops the origin's final "/" here as well.
  EXPECT_EQ(*call("current_address"), "http://localhost:5173");
  ASSERT_TRUE(call("open_organization").has_value());
  EXPECT_EQ(shown().back(), "http://localhost:5173/");
}

// A bad argument is refused as text that names the argument and the command, before the command
// body runs. The largest u64 is accepted, and extra keys such as "extra" are ignored.
TEST_F(Commands, ArgumentsAreDecodedBeforeTheBodyRuns) {
  struct Case {
    const char* name;
    shell::Json args;
    const char* text;  // nullptr: admitted
  } cases[] = {
      {"connect", shell::Json::object(), "invalid args `address` for command `connect`: command connect missing required key address"},
      {"connect", {{"address", 5}}, "invalid args `address` for command `connect`: invalid type: integer `5`, expected a string"},
      {"retry_sign_in", {{"attempt", "1"}}, "invalid args `attempt` for command `retry_sign_in`: invalid type: string \"1\", expected u64"},
      {"cancel_sign_in", {{"attempt", -1}}, "invalid args `attempt` for command `cancel_sign_in`: invalid type: integer `-1`, expected u64"},
      {"cancel_sign_in", {{"attempt", 1.5}}, "invalid args `attempt` for command `cancel_sign_in`: invalid type: floating point `1.5`, expected u64"},
      {"cancel_sign_in", {{"attempt", nullptr}}, "invalid args `attempt` for command `cancel_sign_in`: invalid type: null, expected u64"},
      {"cancel_sign_in", {{"attempt", 18446744073709551615ull}, {"extra", true}}, nullptr},
      {"retry_sign_in", {{"attempt", 0}}, nullptr},
      {"bind_folder", {{"project", "p1"}}, "invalid args `name` for command `bind_folder`: command bind_folder missing required key name"},
      {"unbind_folder", shell::Json::object(), "invalid args `project` for command `unbind_folder`: command unbind_folder missing required key project"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    if (c.text) {
      EXPECT_EQ(refusal(answer), shell::Json("text " + std::string(c.text))) << c.name << " " << c.args.dump();
    } else {
      EXPECT_TRUE(answer.has_value()) << c.name << " " << refusal(answer);
    }
  }
  // None of these calls, the admitted ones included, sent any request to the cell.
  EXPECT_TRUE(cell.requests().empty());
}

TEST_F(Commands, TheSignInButtonsNameTheirAttempt) {
  with_origin(cell.origin());
  desktop->sign_ins.with([&](auto& s) {
    // Attempt 2 is under way; buttons from attempt 1 belong to an older page and must leave it
    // untouched.
    s.attempt = 2;
    s.current = lm_desktop::sign_in::Beginning{*support::Url::parse(cell.origin() + "auth/login"), 2};
  });
  // An older page's buttons do nothing.
  EXPECT_EQ(*call("retry_sign_in", {{"attempt", 1}}), nullptr);
  EXPECT_EQ(*call("cancel_sign_in", {{"attempt", 1}}), nullptr);
  EXPECT_TRUE(std::holds_alternative<lm_desktop::sign_in::Beginning>(desktop->sign_ins.get().current));
  EXPECT_TRUE(shown().empty());
  // The latest one's cancel ends it and shows the organization's sign-in page.
  EXPECT_EQ(*call("cancel_sign_in", {{"attempt", 2}}), nullptr);
  EXPECT_TRUE(std::holds_alternative<lm_desktop::sign_in::Idle>(desktop->sign_ins.get().current));
  // Cancelling shows the organization's "sign-in" page, which sits under the origin.
  EXPECT_EQ(shown(), std::vector<std::string>{cell.origin() + "sign-in"});
  // Its retry now finds nothing under way: the sign-in page again, after the body has run.
  EXPECT_EQ(*call("retry_sign_in", {{"attempt", 2}}), nullptr);
  EXPECT_EQ(shown().size(), 2u);
  // A retry with nothing under way shows the sign-in page again but numbers no new attempt.
  EXPECT_EQ(desktop->sign_ins.get().attempt, 2u);
}

TEST_F(Commands, TheAgentAndFolderCommandsRefuseUntilTheirServicesExist) {
  // Without local services these commands refuse with a reason and a null detail: "agent-off" for
  // the agent, "signed-out" for the folder commands.
  EXPECT_EQ(refusal(call("open_agent")), (shell::Json{{"detail", nullptr}, {"reason", "agent-off"}}));
  EXPECT_EQ(refusal(call("folders")), (shell::Json{{"detail", nullptr}, {"reason", "signed-out"}}));
  EXPECT_EQ(refusal(call("bind_folder", {{"project", "p"}, {"name", "n"}})), (shell::Json{{"detail", nullptr}, {"reason", "signed-out"}}));
  EXPECT_EQ(refusal(call("unbind_folder", {{"project", "p"}})), (shell::Json{{"detail", nullptr}, {"reason", "signed-out"}}));
}

TEST_F(Commands, OnlyTheAppsOwnPagesReachTheTable) {
  // call_now gives the answer directly. A caller on another origin is refused by the ACL even
  // though the command exists.
  auto answer = app->call_now("main", "https://org.example.com/", "connect", {{"address", cell.origin()}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(refusal(*answer), shell::Json("text Command connect not allowed by ACL"));
  // A plugin command is refused even from the app's own page.
  auto plugin = app->call_now("main", own_page, "plugin:updater|check");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(refusal(*plugin), shell::Json("text Command plugin:updater|check not allowed by ACL"));
  auto unknown = app->call_now("main", own_page, "no_such_command");
  ASSERT_TRUE(unknown);
  // An unknown command still gets an answer, and that answer is an error.
  EXPECT_FALSE(unknown->has_value());
  // None of these calls reached the cell or set an origin.
  EXPECT_TRUE(cell.requests().empty());
  EXPECT_FALSE(desktop->origin());
}

}  // namespace
