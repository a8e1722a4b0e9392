/*
 * Tests the updater. gate and replaceable decide from the configuration section and the install
 * whether updates run at all, logging the first reason they do not. The Updates fixture serves a
 * signed feed over real HTTP through FeedHost and registers a facility and an empty Pending slot
 * on a fake shell. It then drives check, the periodic start task, on_exit and tidy against a
 * throwaway bundle folder. The flow checked is that a check reads the feed and downloads and
 * verifies a newer bundle into the slot, after which no further requests are made. on_exit then
 * takes the slot's content and installs it, and any failure leaves the old program in place.
 */
#include "lm_desktop/update.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/update_fixture.hpp"
#include "lm-desktop/helpers.hpp"
#include "shell/config.hpp"
#include "shell/fake_shell.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = lm_desktop::update;
using testing_helpers::LogCapture;
using testing_helpers::TempFolder;
using update_fixture::FeedHost;
using update_fixture::Signer;
using namespace std::chrono_literals;

// The path at which FeedHost serves the feed; host.asked counts the requests made for it.
const std::string feed_path = "/feeds/desktop/latest.json";

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---------------------------------------------------------------------------------------------
// The gate

TEST(UpdateGate, DecidesFromTheSectionAndLogsTheFirstFailingCheck) {
  // The same non-blank key goes into every section that the section helper builds.
  const std::string key = R"("pubkey":"dW50cnVzdGVkIGNvbW1lbnQ=")";
  auto section = [&](const std::string& rest) { return nlohmann::json::parse("{" + key + "," + rest + "}"); };
  const std::string https = R"("endpoints":["https://dl.larkmoor.example/feeds/desktop/latest.json"])";
  const std::string signed_version = R"("requireSignedVersion":true)";
  const std::string no_key = "the update feed has no public key or no address: no updates";
  const std::string unsigned_version = "the update feed does not check the version signed: no updates";
  const std::string certificate = "the update feed does not check its certificate: no updates";
  const std::string plain = "the update feed allows plain HTTP beyond this machine: no updates";
  // The sections built here pass the key and signed-version checks and turn on plain HTTP, so the
  // endpoint alone decides the outcome.
  auto insecure = [&](const std::string& endpoint) {
    return section(R"("endpoints":[")" + endpoint + R"("],)" + signed_version +
                   R"(,"dangerousInsecureTransportProtocol":true)");
  };
  struct Case {
    const char* name;
    nlohmann::json json;
    bool on;
    std::string logged;  // empty: nothing logged
  } cases[] = {
      {"as built", *shell::build_config()->section("updater"), true, ""},
      {"plain", section(https + "," + signed_version), true, ""},
      {"not a record", nlohmann::json("updater"), false, "the update feed's configuration does not read: no updates"},
      {"no URL", section(R"("endpoints":["not a url"],)" + signed_version), false,
       "the update feed's configuration does not read: no updates"},
      {"blank key", nlohmann::json::parse(R"({"pubkey":" \t\n ",)" + https + "," + signed_version + "}"), false, no_key},
      {"no endpoints", section(R"("endpoints":[],)" + signed_version), false, no_key},
      {"blank key before an unsigned version", nlohmann::json::parse(R"({"pubkey":"  ",)" + https + "}"), false, no_key},
      {"requireSignedVersion absent", section(https), false, unsigned_version},
      {"requireSignedVersion false", section(https + R"(,"requireSignedVersion":false)"), false, unsigned_version},
      {"invalid certificates", section(https + "," + signed_version + R"(,"dangerousAcceptInvalidCerts":true)"), false,
       certificate},
      {"invalid host names", section(https + "," + signed_version + R"(,"dangerousAcceptInvalidHostnames":true)"), false,
       certificate},
      {"plain HTTP to 127.0.0.1", insecure("http://127.0.0.1:8080/feeds/desktop/latest.json"), true, ""},
      {"plain HTTP to localhost", insecure("http://localhost/feeds/desktop/latest.json"), true, ""},
      {"plain HTTP to ::1", insecure("http://[::1]:9/feeds/desktop/latest.json"), true, ""},
      {"plain HTTP to a .localhost name", insecure("http://updates.localhost/feeds/desktop/latest.json"), false, plain},
      {"plain HTTP to a .test name", insecure("http://updates.test/feeds/desktop/latest.json"), false, plain},
      {"plain HTTP allowed, HTTPS beyond this machine", insecure("https://dl.larkmoor.example/feeds/desktop/latest.json"),
       false, plain},
      {"plain HTTP allowed, no host", insecure("file:///feeds/desktop/latest.json"), false, plain},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(update::gate(&c.json), c.on) << c.name;
    if (c.logged.empty()) {
      EXPECT_TRUE(log.lines().empty()) << c.name << ": " << (log.lines().empty() ? "" : log.lines()[0]);
    } else {
      ASSERT_EQ(log.lines().size(), 1u) << c.name;
      EXPECT_NE(log.lines()[0].find("ERROR lm_desktop::update: " + c.logged), std::string::npos)
          << c.name << ": " << log.lines()[0];
    }
  }
}

// Updates replace only a bundle the install made; anything else turns them off with the reason.
TEST(UpdateGate, OnlyABundleOfItsOwnIsReplaceable) {
  using shell::updater::Install;
  using shell::updater::Owner;
  // The install lookup's result decides. A bundle the app owns is replaceable. A package-manager
  // install is off with an INFO line naming its folder. A lookup error is off with a WARN line
  // carrying the error.
  struct Case {
    const char* name;
    support::Result<Install, std::string> install;
    bool on;
    std::string logged;
  } cases[] = {
      {"a bundle", Install{"/opt/larkmoor", Owner::App}, true, ""},
      {"a package", Install{"/usr", Owner::PackageManager}, false,
       "INFO lm_desktop::update: the package manager updates this install: no self-update folder=/usr"},
      {"no marker", support::Err{std::string("no install marker /home/p/.local/share/com.larkmoor.desktop/install.json")},
       false, "WARN lm_desktop::update: the app does not run from a bundle of its own: no updates err=\"no install marker"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(update::replaceable(c.install), c.on) << c.name;
    if (c.logged.empty()) {
      EXPECT_TRUE(log.lines().empty()) << c.name;
    } else {
      ASSERT_EQ(log.lines().size(), 1u) << c.name;
      EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << c.name << ": " << log.lines()[0];
    }
  }
}

// A null section means the updater is not configured at all: off, without the log that an
// unreadable section gets.
TEST(UpdateGate, NoSectionIsOffWithoutALog) {
  LogCapture log;
  EXPECT_FALSE(update::gate(nullptr));
  EXPECT_FALSE(update::configured(nullptr));
  EXPECT_TRUE(log.lines().empty());
}

// A bare number cannot be read as a Feed, and the single logged error names the struct it
// expected.
TEST(UpdateGate, AnUnreadableSectionNamesTheRecord) {
  LogCapture log;
  const auto section = nlohmann::json(42);
  EXPECT_FALSE(update::gate(&section));
  ASSERT_EQ(log.with("err=").size(), 1u);
  EXPECT_NE(log.lines()[0].find("struct Feed"), std::string::npos) << log.lines()[0];
}

// ---------------------------------------------------------------------------------------------
// The check, the task and the install at exit, on a fake shell with the feed over real HTTP

class Updates : public ::testing::Test {
 protected:
  // Every test starts from a fresh bundle laid out by install_bundle, whose bin program the tests
  // expect to read "old program".
  Updates() {
    app->manage(runtime);
    update_fixture::install_bundle(bundle);
  }
  // Stopping the runtime also ends any periodic task a test started.
  ~Updates() override { runtime->stop(); }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Updates on: the facility for the feed host and the throwaway bundle, and the empty slot.
  void updates_on(std::string endpoint = "") {
    update::Feed feed;
    feed.endpoints = {*support::Url::parse(endpoint.empty() ? host.feed_url() : endpoint)};
    feed.pubkey = signer.pubkey();
    feed.require_signed_version = true;
    feed.dangerous_insecure_transport_protocol = true;
    app->manage(update::facility(feed, *shell::Version::parse("0.1.0"), bundle));
    app->manage(slot);
  }

  void check() {
    std::promise<void> done;
    // The completion handler runs whether check ended normally or with an exception, so the wait
    // below returns either way.
    support::asio::co_spawn(runtime->executor(), update::check(app), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  }

  std::shared_ptr<support::Runtime> runtime = std::make_shared<support::Runtime>(2);
  std::shared_ptr<shell::FakeShell> app = std::make_shared<shell::FakeShell>();
  std::shared_ptr<update::Pending> slot = std::make_shared<update::Pending>();
  Signer signer;
  FeedHost host;
  TempFolder scratch;
  fs::path bundle = scratch.path() / "bundle";
};

// Once a verified download waits in the slot, the next two checks make no request and log nothing,
// and the bundle stays as it was until exit.
TEST_F(Updates, AVerifiedDownloadWaitsAndStopsFurtherChecks) {
  LogCapture log;
  updates_on();
  host.publish("0.2.0", update_fixture::bundle("0.2.0"), signer);
  check();
  EXPECT_EQ(log.with("INFO lm_desktop::update: downloading an update version=0.2.0").size(), 1u);
  EXPECT_EQ(
      log.with("INFO lm_desktop::update: update downloaded and verified: it installs when the app quits version=0.2.0").size(),
      1u);
  EXPECT_TRUE(slot->waiting());

  const auto lines = log.lines().size();
  check();
  check();
  EXPECT_EQ(host.asked(feed_path), 1);
  EXPECT_EQ(host.asked("/bundle.tar.gz"), 1);
  EXPECT_EQ(log.lines().size(), lines);  // no request, no log
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "old program");  // nothing installs before the exit
}

// A signature from another key refuses the update and leaves the slot empty. The next check
// therefore asks the feed again and takes the bundle once it is signed with the right key.
TEST_F(Updates, ASignatureThatDoesNotVerifyIsNotTakenAndTheNextCheckTriesAgain) {
  LogCapture log;
  updates_on();
  Signer other;
  host.publish("0.2.0", update_fixture::bundle("0.2.0"), other);
  check();
  auto refused = log.with("WARN lm_desktop::update: the update was not taken version=0.2.0 err=");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("signed by another key"), std::string::npos) << refused[0];
  EXPECT_FALSE(slot->waiting());

  host.publish("0.2.0", update_fixture::bundle("0.2.0"), signer);
  check();
  EXPECT_EQ(host.asked(feed_path), 2);
  EXPECT_TRUE(slot->waiting());
}

// One fixture serves every case in turn. Equal and older versions log "up to date" at DEBUG; feed
// failures and a missing download log a WARN, and none of them fills the slot.
TEST_F(Updates, EachCheckOutcomeIsLogged) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string logged;
  } cases[] = {
      {"up to date", [&] { host.publish("0.1.0", update_fixture::bundle("0.1.0"), signer); },
       "DEBUG lm_desktop::update: the app is up to date"},
      {"older", [&] { host.publish("0.0.1", update_fixture::bundle("0.0.1"), signer); },
       "DEBUG lm_desktop::update: the app is up to date"},
      {"feed fails", [&] { host.put(feed_path, "oops", 503); },
       "WARN lm_desktop::update: the update feed could not be read err=\"the update feed answered 503 Service Unavailable\""},
      {"feed malformed", [&] { host.put(feed_path, R"({"version": "0.2.0"})"); },
       "WARN lm_desktop::update: the update feed could not be read err=\"the update feed has no platforms\""},
      {"download missing",
       [&] {
         host.publish("0.2.0", update_fixture::bundle("0.2.0"), signer);
         // The feed still names the bundle, but its download path now answers 404.
         host.put("/bundle.tar.gz", "", 404);
       },
       "WARN lm_desktop::update: the update was not taken version=0.2.0 err=\"the download answered 404 Not Found\""},
  };
  updates_on();
  for (const auto& c : cases) {
    LogCapture log;
    c.arrange();
    check();
    EXPECT_EQ(log.with(c.logged).size(), 1u) << c.name;
    EXPECT_FALSE(slot->waiting()) << c.name;
  }
}

TEST_F(Updates, AFeedThatCannotBeReachedIsLogged) {
  LogCapture log;
  // Nothing is expected to answer at this address, so the failed connection is logged as a feed
  // that could not be read.
  updates_on("http://127.0.0.1:1/feeds/desktop/latest.json");
  check();
  EXPECT_EQ(log.with("WARN lm_desktop::update: the update feed could not be read err=").size(), 1u);
  EXPECT_FALSE(slot->waiting());
}

TEST_F(Updates, AFacilityThatCannotStartIsLogged) {
  LogCapture log;
  app->manage(slot);
  // The facility is given a key it cannot use, so starting the updater fails and the check logs
  // that.
  app->manage(std::make_shared<shell::updater::Facility>(shell::updater::Settings{.pubkey = "???", .bundle = bundle}));
  check();
  EXPECT_EQ(log.with("WARN lm_desktop::update: the updater could not start err=").size(), 1u);
}

// on_exit installs the waiting bundle, empties the slot and does not ask the shell to exit again;
// a second call then finds nothing to install.
TEST_F(Updates, TheExitInstallsThePendingUpdate) {
  updates_on();
  host.publish("0.2.0", update_fixture::bundle("0.2.0"), signer);
  check();
  ASSERT_TRUE(slot->waiting());

  LogCapture log;
  update::on_exit(app);
  EXPECT_EQ(log.with("INFO lm_desktop::update: installing the update version=0.2.0").size(), 1u);
  EXPECT_EQ(log.with("INFO lm_desktop::update: update installed version=0.2.0").size(), 1u);
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_FALSE(slot->waiting());
  EXPECT_TRUE(app->exit_requests().empty());  // the app is not started again

  update::on_exit(app);  // the slot was emptied: nothing more
  EXPECT_EQ(log.with("installing the update").size(), 1u);
}

// The archive is signed and newer, so the check accepts it; the program is missing only when
// on_exit installs it.
TEST_F(Updates, AFailedInstallIsLoggedAndLeavesTheInstalledVersion) {
  updates_on();
  // Signed and newer, but no program inside.
  host.publish("0.2.0", update_fixture::tar_gz({{"resources/version.txt", "0.2.0"}}), signer);
  check();
  ASSERT_TRUE(slot->waiting());
  LogCapture log;
  update::on_exit(app);
  auto failed = log.with("ERROR lm_desktop::update: the update did not install version=0.2.0 err=");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("the update holds no bin/larkmoor"), std::string::npos) << failed[0];
  EXPECT_EQ(log.with("update installed").size(), 0u);
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "old program");
}

// A folder that holds more than its install laid out is found at the check, before the feed is
// asked or anything downloaded, and the warning names what the install did not lay out; at the
// exit, a download from before the change is not installed either.
TEST_F(Updates, AFolderHoldingOtherFilesIsFoundBeforeTheDownload) {
  // The extra folder is written after the feed is published but before the check, so the refusal
  // must happen before any request.
  updates_on();
  host.publish("0.2.0", update_fixture::bundle("0.2.0"), signer);
  write(bundle / "share" / "keyrings" / "login.keyring", "secrets");
  LogCapture log;
  check();
  auto refused = log.with("WARN lm_desktop::update: the updater could not start err=");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("holds share/keyrings, which the install did not lay out"), std::string::npos) << refused[0];
  EXPECT_EQ(host.asked(feed_path), 0);
  EXPECT_EQ(host.asked("/bundle.tar.gz"), 0);
  EXPECT_FALSE(slot->waiting());

  // With the extra folder gone, the check downloads. A file added afterwards makes on_exit refuse
  // the install and keeps both that file and the old program.
  fs::remove_all(bundle / "share" / "keyrings");
  check();
  ASSERT_TRUE(slot->waiting());
  write(bundle / "NOTES.txt", "mine");
  update::on_exit(app);
  auto failed = log.with("ERROR lm_desktop::update: the update did not install version=0.2.0 err=");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("holds NOTES.txt, which the install did not lay out"), std::string::npos) << failed[0];
  EXPECT_EQ(read(bundle / "NOTES.txt"), "mine");
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "old program");
}

// The start-up repair logs what it removed.
TEST_F(Updates, TheLeftoversOfAnInstallCutShortAreRemovedAndLogged) {
  // The leftover work folder sits beside the bundle, named with a dot, the bundle's folder name,
  // ".update-" and a suffix. tidy removes it and logs its path once.
  const auto work = scratch.path() / ".bundle.update-k1ll3d";
  write(work / "new" / "bin" / "larkmoor", "half a program");
  LogCapture log;
  update::tidy(bundle);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(log.with("INFO lm_desktop::update: the leftovers of an interrupted update were removed path=").size(), 1u);
  update::tidy(bundle);  // nothing left: nothing logged
  EXPECT_EQ(log.lines().size(), 1u);
}

// With no slot registered, or with an empty one, on_exit returns without logging.
TEST_F(Updates, WithUpdatesOffTheExitDoesNothing) {
  LogCapture log;
  update::on_exit(app);  // no slot registered
  app->manage(slot);
  update::on_exit(app);  // an empty slot
  EXPECT_TRUE(log.lines().empty());
}

// The task: the first check after `first`, then one every `every`; none while an update waits.
TEST_F(Updates, TheTaskChecksFirstAfterTheFirstWaitThenAfterEachPeriod) {
  LogCapture log;
  updates_on();
  host.put(feed_path, "oops", 503);
  update::start(app, {.first = 100ms, .every = 50ms});
  // Right after start the 100 ms first wait has not passed, so the feed has not been asked.
  EXPECT_EQ(host.asked(feed_path), 0);  // not before the first wait
  // The 503 feed makes every check fail and leave the slot empty, so checks keep coming every
  // period.
  ASSERT_TRUE(testing_helpers::eventually([&] { return host.asked(feed_path) >= 3; }));

  host.publish("0.2.0", update_fixture::bundle("0.2.0"), signer);
  ASSERT_TRUE(testing_helpers::eventually([&] { return slot->waiting(); }));
  const int asked = host.asked(feed_path);
  std::this_thread::sleep_for(300ms);  // six periods
  // Once an update waits, the task makes no more requests although several periods pass.
  EXPECT_EQ(host.asked(feed_path), asked);
  runtime->stop();
  EXPECT_GE(log.with("WARN lm_desktop::update: the update feed could not be read").size(), 3u);
}

// The exit comes long before the 10-second first wait ends, so nothing has been downloaded and
// on_exit has nothing to install or log.
TEST_F(Updates, AnExitBeforeTheFirstCheckInstallsNothing) {
  LogCapture log;
  updates_on();
  host.publish("0.2.0", update_fixture::bundle("0.2.0"), signer);
  update::start(app, {.first = 10s, .every = 86'400s});
  update::on_exit(app);
  runtime->stop();
  EXPECT_EQ(host.asked(feed_path), 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "old program");
}

// take on an empty slot gives nothing; on a filled slot it hands the content back once and leaves
// the slot empty.
TEST(UpdatePending, TakeEmptiesTheSlot) {
  update::Pending slot;
  EXPECT_FALSE(slot.take());
  // The content is an update record followed by its downloaded bytes, which take returns as bytes.
  slot.put({{*shell::Version::parse("0.2.0"), "https://x/b.tar.gz", "sig"}, "bytes"});
  EXPECT_TRUE(slot.waiting());
  auto content = slot.take();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->bytes, "bytes");
  EXPECT_FALSE(slot.waiting());
}

}  // namespace
