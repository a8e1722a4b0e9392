/*
 * Tests the desktop updater from start to end: reading the update feed, downloading and verifying
 * a signed bundle, swapping the installed bundle folder, tidying after interrupted installs,
 * unpacking archives, finding the running install, and the release script's output. The Updater
 * fixture gives each test a fresh old bundle in a temporary folder, a local feed host and a
 * signing key, and `settings()` points an updater at them over plain HTTP with current version
 * 0.1.0. Tests follow check, then download, then install, or call install directly with a
 * hand-signed Update, mostly as tables of cases run against the same fixture. Installs that must
 * be cut short or run as another user go through a spawned child process, after which `tidy` is
 * called as the next start would. The Release fixture makes a real minisign key pair and runs the
 * release script through the shell, then feeds what it wrote back through the updater.
 */
#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>

#include "common/run.hpp"
#include "common/update_fixture.hpp"
#include "common/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using shell::updater::Facility;
using shell::updater::Settings;
using shell::updater::Update;
using update_fixture::Entry;
using update_fixture::FeedHost;
using update_fixture::Signer;
using Kind = update_fixture::Entry::Kind;

// Unwraps the parse result directly, so every text passed in must be an address that parses.
support::Url url(const std::string& text) { return *support::Url::parse(text); }

std::string read(const fs::path& path) {
  // A file that is missing gives an empty string, because the stream never yields a character.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& path, const std::string& text) {
  // Creates the parent folders first, so tests can drop a file deep inside a bundle, such as
  // share/keyrings/login.keyring, where no folder exists yet.
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the next line reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// Everything under a folder, as relative paths.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  // The iterator does not follow links into folders, so a linked folder appears once, under its
  // own name.
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
  // Sorted so the result compares equal to `installed_listing` whatever order the file system
  // lists entries in.
  std::sort(out.begin(), out.end());
  return out;
}

// Everything under a folder with what it is: a folder, a file's bytes or a link's target.
std::map<std::string, std::string> tree(const fs::path& folder) {
  // An ordered map, so two trees compare equal only when every path has the same kind and the same
  // bytes or link target.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const auto rel = fs::relative(e.path(), folder).string();
    // Links are tested first because `is_directory` follows a link, so a link to a folder would
    // otherwise be recorded as "folder" and a changed link would go unnoticed.
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "folder";
    else out[rel] = read(e.path());
  }
  return out;
}

// The names beside `folder` in its parent.
std::vector<std::string> beside(const fs::path& folder) {
  std::vector<std::string> out;
  // Lists the parent rather than the folder, so leftover work folders next to the bundle show up
  // here.
  for (const auto& e : fs::directory_iterator(folder.parent_path()))
    if (e.path() != folder) out.push_back(e.path().filename().string());
  return out;
}

// A .tar.gz that declares one file of `size` bytes and ends soon after its header: an archive
// that would unpack to far more than it weighs.
std::string declaring(std::uint64_t size) {
  // Builds one 512-byte ustar header by hand: name at offset 0, mode at 100, owner and group at
  // 108 and 116, size at 124, time at 136, checksum at 148, type at 156, magic at 257 and version
  // at 263.
  std::string header(512, '\0');
  const auto put = [&](std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
  char number[24];
  put(0, "resources/huge");
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  // The size is written as eleven octal digits followed by the header's NUL, e.g. 2 GiB,
  // 2147483648, becomes "20000000000".
  std::snprintf(number, sizeof number, "%011llo", static_cast<unsigned long long>(size));
  put(124, number);
  put(136, "00000000000");
  // The checksum is summed with its own eight bytes taken as spaces, as the format requires, so
  // the field is blanked before summing.
  put(148, "        ");
  header[156] = '0';
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  for (const unsigned char c : header) sum += c;
  // The sum of all 512 bytes is written as six octal digits over the blanked field, which keeps
  // its trailing spaces.
  std::snprintf(number, sizeof number, "%06o", sum);
  put(148, number);
  header[155] = ' ';
  // Only 4096 bytes of data follow a header that declares far more, so the updater has to refuse
  // the archive from the declared size before it ever runs short of data.
  return update_fixture::gzip(header + std::string(4096, 'x'));
}

// The updater run in a process of its own (tests/fixtures/updater_child.cpp) with these arguments
// and, besides this process's environment, `env`: its wait status, and what it wrote on standard
// error in `said`.
int updater_child(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  std::string* said = nullptr) {
  // Holds the file that becomes the child's standard error, so what it says can be read back after
  // it ends.
  testing_support::TempFolder errors;
  std::vector<std::string> argv_text{LARKMOOR_UPDATER_CHILD};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The given entries go ahead of the ones inherited from this process.
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // Collects pointers into the strings, ended by a null pointer as spawn expects; the string
  // vectors must stay alive and unresized until the spawn call returns.
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 2, (errors / "said").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = -1;
  // `posix_spawn` reports failure through its return value rather than errno, which is why that
  // value is what gets passed to `strerror`.
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "the updater's child process did not start: " << std::strerror(spawned);
    // Callers decode the status with WIFEXITED or WIFSIGNALED, which -1 does not satisfy in the
    // ways they expect, so their own assertions fail as well.
    return -1;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (said) *said = read(errors / "said");
  return status;
}

// Each test gets a new signing key, feed host and scratch folder, and the constructor lays out an
// old bundle at `bundle` before the test body runs. `scratch` is declared before `bundle`, so the
// path is built from a folder that already exists.
class Updater : public ::testing::Test {
 protected:
  Updater() { update_fixture::install_bundle(bundle); }

  // Building can fail when the folder is judged unfit; the failure is reported with its message,
  // and the built value is then moved out as the updater.
  shell::updater::Updater updater(Settings settings) {
    Facility facility(std::move(settings));
    auto built = facility.updater();
    EXPECT_TRUE(built) << built.error();
    return *std::move(built);
  }
  // Insecure transport has to be on because the local host serves plain HTTP; current version
  // 0.1.0 is what every offer is compared against.
  Settings settings() {
    Settings s;
    s.endpoints = {url(host.feed_url())};
    s.pubkey = signer.pubkey();
    s.insecure_transport = true;
    s.current = *shell::Version::parse("0.1.0");
    s.bundle = bundle;
    return s;
  }
  // Builds a fresh updater on each call, so each check reads whatever the feed holds at that
  // moment, and runs the check to completion.
  support::Result<std::optional<Update>, std::string> check() { return testing_support::run(updater(settings()).check()); }

  // Installs `bytes` as version 0.2.0, signed.
  support::Status<std::string> install(const std::string& bytes, Settings s) {
    // Signs the bytes with "version:0.2.0" as the signed text so the signed version matches the
    // update's, then installs straight from the given bytes with no download.
    Update update{*shell::Version::parse("0.2.0"), host.bundle_url(), signer.sign(bytes, "version:0.2.0")};
    return updater(std::move(s)).install(update, bytes);
  }

  Signer signer;
  FeedHost host;
  testing_support::TempFolder scratch;
  fs::path bundle = scratch / "bundle";
  // What the scratch folder must hold after a successful or refused install: the bundle with its
  // program, version file and install marker, and nothing beside it.
  const std::vector<std::string> installed_listing{
      "bundle",           "bundle/bin",       "bundle/bin/larkmoor", "bundle/resources", "bundle/resources/version.txt",
      "bundle/share",     "bundle/share/com.larkmoor.desktop",       "bundle/share/com.larkmoor.desktop/install.json"};
};

// Each case republishes the feed with one version for one platform, and the check must offer it
// only when it is strictly newer than 0.1.0 and is for linux-x86_64.
TEST_F(Updater, TheFeedOffersOnlyANewerVersionForThisPlatform) {
  const auto bytes = update_fixture::bundle("0.2.0");
  struct Case {
    std::string version;
    std::string platform;
    std::optional<std::string> offered;
  } cases[] = {
      {"0.2.0", "linux-x86_64", "0.2.0"},
      {"v1.0.0", "linux-x86_64", "1.0.0"},
      {"0.1.1-beta.1", "linux-x86_64", "0.1.1-beta.1"},
      {"0.1.0", "linux-x86_64", std::nullopt},        // the running version
      {"0.1.0+build.7", "linux-x86_64", std::nullopt},  // build metadata is no newer version
      {"0.1.0-rc.1", "linux-x86_64", std::nullopt},   // a pre-release comes before its release
      {"0.0.9", "linux-x86_64", std::nullopt},
      {"0.2.0", "darwin-aarch64", std::nullopt},      // nothing for this platform
  };
  // A leading "v" is dropped, so "v1.0.0" is offered as "1.0.0"; 0.1.1-beta.1 is offered because
  // its patch number is higher, even though it is a pre-release.
  for (const auto& c : cases) {
    // The fourth argument is the signed text, which is left to the host here.
    host.publish(c.version, bytes, signer, std::nullopt, c.platform);
    auto result = check();
    ASSERT_TRUE(result) << c.version << ": " << result.error();
    if (c.offered) {
      ASSERT_TRUE(result->has_value()) << c.version;
      EXPECT_EQ((*result)->version.text(), *c.offered);
      EXPECT_EQ((*result)->url, host.bundle_url());
    } else {
      EXPECT_FALSE(result->has_value()) << c.version;
    }
  }
}

// Each case serves a raw body with an HTTP status at the feed path, and the error is matched as a
// substring of what the check returns.
TEST_F(Updater, AMalformedOrFailingFeedIsAnError) {
  const std::string platform = R"("platforms":{"linux-x86_64":{"url":"https://x.example/b.tar.gz","signature":"dW50cnVzdGVk"}})";
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"not json", 200, "the update feed is not JSON"},
      {"[]", 200, "the update feed is not a JSON object"},
      {"{" + platform + "}", 200, "the update feed names no version"},
      {R"({"version":2,)" + platform + "}", 200, "the update feed names no version"},
      {R"({"version":"two",)" + platform + "}", 200, "the update feed's version does not read: two"},
      {R"({"version":"0.2.0"})", 200, "the update feed has no platforms"},
      {R"({"version":"0.2.0","version":"0.3.0",)" + platform + "}", 200, "the update feed is not JSON"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x.example/b.tar.gz"}}})", 200,
       "has no url or no signature"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":"https://x.example/b.tar.gz"}})", 200, "is not an object"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"http://x.example/b.tar.gz","signature":"dW50cnVzdGVk"}}})",
       200, "the update's address is not HTTPS: http://x.example/b.tar.gz"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x.example/b.tar.gz","signature":"***"}}})", 200,
       "the update's signature is not Base64"},
      {"{}", 500, "the update feed answered 500 Internal Server Error"},
  };
  // A repeated "version" key is refused as not JSON, so the feed never has to choose between two
  // versions.
  for (const auto& c : cases) {
    // The plain HTTP case is refused even with insecure transport on, because its host is not this
    // machine; a failing status is reported with its reason phrase, e.g. "500 Internal Server
    // Error".
    host.put("/feeds/desktop/latest.json", c.body, c.status);
    auto result = check();
    ASSERT_FALSE(result) << c.body;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.body << " gave " << result.error();
  }
}

// Pads a valid signed feed with trailing blanks to exactly the limit and to one byte more.
TEST_F(Updater, AFeedIsReadOnlyUpToItsLimit) {
  const auto bytes = update_fixture::bundle("0.2.0");
  const nlohmann::json offer = {
      {"version", "0.2.0"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", host.bundle_url()},
          {"signature", update_fixture::base64(signer.sign(bytes, "timestamp:1765000000 version:0.2.0"))}}}}}};
  const std::string text = offer.dump();
  // Blanks after the object pad the feed to the size wanted; they leave it a valid feed.
  for (const std::size_t size : {shell::updater::feed_limit, shell::updater::feed_limit + 1}) {
    // Assumes the JSON is shorter than the limit, so the padding size cannot wrap.
    host.put("/feeds/desktop/latest.json", text + std::string(size - text.size(), ' '));
    auto result = check();
    // With a limit of 1048576, a feed of 1048576 bytes is read and offers 0.2.0, while one of
    // 1048577 bytes is refused by its size.
    if (size <= shell::updater::feed_limit) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->version.text(), "0.2.0");
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find("larger than 1048576 bytes"), std::string::npos) << result.error();
    }
  }
}

TEST_F(Updater, AFeedThatCannotBeReachedIsAnError) {
  auto s = settings();
  // A loopback port where nothing is expected to answer, so the check fails to connect; only a
  // non-empty error message is required.
  s.endpoints = {url("http://127.0.0.1:1/feeds/desktop/latest.json")};
  auto result = testing_support::run(updater(s).check());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

TEST_F(Updater, PlainHttpNeedsTheInsecureSettingAndAHostOnThisMachine) {
  host.publish("0.2.0", update_fixture::bundle("0.2.0"), signer);
  auto s = settings();
  // With insecure transport off, the plain-HTTP endpoint is refused before any request is sent,
  // which the host's request count of zero confirms.
  s.insecure_transport = false;
  auto result = testing_support::run(updater(s).check());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("is not HTTPS"), std::string::npos) << result.error();
  EXPECT_EQ(host.asked("/feeds/desktop/latest.json"), 0);

  struct Case {
    const char* url;
    bool local;
  } cases[] = {{"http://localhost:8/f", true},     {"http://127.0.0.1/f", true},     {"http://127.200.0.9/f", true},
               {"http://[::1]:9/f", true},         {"http://a.localhost/f", false},  {"http://example.test/f", false},
               {"http://128.0.0.1/f", false},      {"http://[::2]/f", false},        {"http://localhost.example/f", false},
               {"file:///feeds/latest.json", false}};
  for (const auto& c : cases) EXPECT_EQ(shell::updater::on_this_machine(url(c.url)), c.local) << c.url;
}

TEST_F(Updater, TheFirstEndpointThatAnswersDecides) {
  host.publish("0.2.0", update_fixture::bundle("0.2.0"), signer);
  auto s = settings();
  // The first endpoint fails to connect and the second answers, so a failed connection moves the
  // check on to the next endpoint instead of ending it.
  s.endpoints = {url("http://127.0.0.1:1/feeds/desktop/latest.json"), url(host.feed_url())};
  auto result = testing_support::run(updater(s).check());
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->has_value());
}

// Each case publishes its own feed, then checks with a new updater and downloads; the download
// must give the bytes only when the signature holds for the trusted key and names the offered
// version.
TEST_F(Updater, TheDownloadIsGivenOnlyWhenItsSignatureVerifies) {
  const auto bytes = update_fixture::bundle("0.2.0");
  Signer other;
  // A different key that carries the trusted key's id: it is refused because its signature does
  // not verify, not because the key is unknown.
  Signer impostor(signer, "same key id");
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::optional<std::string> error;  // none: the bytes come
  } cases[] = {
      {"signed", [&] { host.publish("0.2.0", bytes, signer); }, std::nullopt},
      {"legacy signature",
       [&] {
         host.publish("0.2.0", bytes, signer);
         // The feed is rebuilt by hand so it carries a signature made with the signer's third
         // argument set to false.
         nlohmann::json feed = nlohmann::json::parse(R"({"version":"0.2.0","platforms":{"linux-x86_64":{}}})");
         feed["platforms"]["linux-x86_64"] = {
             {"url", host.bundle_url()},
             {"signature", update_fixture::base64(signer.sign(bytes, "version:0.2.0", false))}};
         host.put("/feeds/desktop/latest.json", feed.dump());
       },
       std::nullopt},
      {"bytes changed after signing",
       [&] {
         host.publish("0.2.0", bytes, signer);
         // The archive is swapped after the feed was signed, so the downloaded bytes no longer
         // match the signature.
         host.put("/bundle.tar.gz", update_fixture::bundle("6.6.6"));
       },
       "the update's signature does not verify"},
      {"another key", [&] { host.publish("0.2.0", bytes, other); }, "the update is signed by another key"},
      {"another key under the trusted id", [&] { host.publish("0.2.0", bytes, impostor); },
       "the update's signature does not verify"},
      {"an older bundle's signature", [&] { host.publish("0.2.0", bytes, signer, "version:0.0.5"); },
       "the signed version is not 0.2.0"},
      {"no version signed", [&] { host.publish("0.2.0", bytes, signer, "timestamp:1765000000"); },
       "the signed version is not 0.2.0"},
      {"download missing",
       [&] {
         host.publish("0.2.0", bytes, signer);
         host.put("/bundle.tar.gz", "", 404);
       },
       "the download answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    c.publish();
    auto u = updater(settings());
    auto offered = testing_support::run(u.check());
    ASSERT_TRUE(offered && offered->has_value()) << c.name;
    auto got = testing_support::run(u.download(**offered));
    if (!c.error) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, bytes);
    } else {
      ASSERT_FALSE(got) << c.name;
      // Download errors are compared exactly, not as substrings.
      EXPECT_EQ(got.error(), *c.error) << c.name;
    }
  }
}

TEST_F(Updater, InstallSwapsTheBundleByRename) {
  const auto bytes = update_fixture::bundle("0.2.0");
  host.publish("0.2.0", bytes, signer);
  auto u = updater(settings());
  auto offered = testing_support::run(u.check());
  ASSERT_TRUE(offered && offered->has_value());
  auto got = testing_support::run(u.download(**offered));
  ASSERT_TRUE(got) << got.error();

  // Installs from the verified downloaded bytes; afterwards the program prints the new version,
  // keeps its execute bit, and no work folder is left beside the bundle.
  auto installed = u.install(**offered, *got);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_EQ(read(bundle / "resources" / "version.txt"), "0.2.0");
  EXPECT_EQ(fs::status(bundle / "bin" / "larkmoor").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(listing(scratch.path()), installed_listing);
}

// An install that fails leaves the installed bundle as it was and nothing beside it.
TEST_F(Updater, RefusedArchivesLeaveTheBundleAlone) {
  // Every archive here holds an executable program and a valid marker, plus the one entry that
  // should get it refused.
  const auto base = std::vector<Entry>{{"bin/larkmoor", "new", Kind::File, "", 0755},
                                       {update_fixture::marker_path, update_fixture::marker()}};
  auto with_all = [&](std::vector<Entry> extra) {
    auto entries = base;
    entries.insert(entries.end(), extra.begin(), extra.end());
    return update_fixture::tar_gz(entries);
  };
  auto with = [&](Entry extra) {
    auto entries = base;
    entries.push_back(std::move(extra));
    return update_fixture::tar_gz(entries);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"dot-dot", with({"../escaped", "x"}), "outside its folder: ../escaped"},
      {"dot-dot inside", with({"resources/../../escaped", "x"}), "outside its folder"},
      {"absolute", with({(scratch / "escaped").string(), "x"}), "outside its folder"},
      {"link outside", with({"resources/link", "", Kind::Symlink, "../../escaped"}), "link pointing outside its folder"},
      {"absolute link", with({"resources/link", "", Kind::Symlink, "/etc/passwd"}), "link pointing outside its folder"},
      {"hard link outside", with({"resources/hard", "", Kind::Hardlink, "../escaped"}), "link pointing outside its folder"},
      {"writing through a link",
       update_fixture::tar_gz({{"bin/larkmoor", "new", Kind::File, "", 0755},
                               {"up", "", Kind::Symlink, "bin"},
                               {"up/larkmoor2", "x"}}),
       "could not be unpacked"},
      // Judged by where they lead once the links before them are followed.
      {"link through an earlier link", with_all({{"l", "", Kind::Symlink, "."}, {"d/e", "", Kind::Symlink, "../l/.."}}),
       "link pointing outside its folder: d/e"},
      {"link made to leave by a later link",
       with_all({{"d/e", "", Kind::Symlink, "../l/.."}, {"l", "", Kind::Symlink, "."}}),
       "link pointing outside its folder: d/e"},
      {"link to a link outside",
       with_all({{"a/out", "", Kind::Symlink, "../b/../.."}, {"b", "", Kind::Folder, "", 0755}, {"c", "", Kind::Symlink, "a/out"}}),
       "link pointing outside its folder"},
      {"dangling link", with({"resources/none", "", Kind::Symlink, "missing"}), "link pointing outside its folder"},
      {"link loop", with_all({{"p", "", Kind::Symlink, "q"}, {"q", "", Kind::Symlink, "p"}}), "link pointing outside its folder"},
      {"hard link through a link",
       with_all({{"d", "", Kind::Symlink, "bin"}, {"resources/hard", "", Kind::Hardlink, "d/larkmoor"}}),
       "link pointing outside its folder: resources/hard"},
      {"fifo", with({"resources/pipe", "", Kind::Fifo}), "no file, folder or link"},
      {"program not executable",
       update_fixture::tar_gz({{"bin/larkmoor", "new", Kind::File, "", 0644}, {update_fixture::marker_path, update_fixture::marker()}}),
       "the update's bin/larkmoor is not executable"},
      {"no marker", update_fixture::tar_gz({{"bin/larkmoor", "new", Kind::File, "", 0755}}),
       "the update is no bundle of this app: no install marker"},
      {"another product",
       update_fixture::tar_gz({{"bin/larkmoor", "new", Kind::File, "", 0755},
                               {update_fixture::marker_path, update_fixture::marker("bundle", "com.other.app")}}),
       "the install marker names another product"},
      {"a package's files",
       update_fixture::tar_gz({{"bin/larkmoor", "new", Kind::File, "", 0755},
                               {update_fixture::marker_path, update_fixture::marker("package")}}),
       "the update is no bundle of this app: it is a package's"},
      {"no program", update_fixture::tar_gz({{"resources/version.txt", "0.2.0"}}), "the update holds no bin/larkmoor"},
      {"program is a link", update_fixture::tar_gz({{"bin/real", "x"}, {"bin/larkmoor", "", Kind::Symlink, "real"}}),
       "the update holds no bin/larkmoor"},
      {"not an archive", "plain bytes", "the update archive does not read"},
      // What the marker says must be what the bundle is, or the next update could not judge it.
      {"a marker of another version", update_fixture::bundle("0.3.0"), "the update's marker does not name version 0.2.0"},
      {"a marker that lists nothing",
       update_fixture::tar_gz({{"bin/larkmoor", "new", Kind::File, "", 0755},
                               {update_fixture::marker_path, update_fixture::marker("bundle", "com.larkmoor.desktop", "0.2.0", nullptr)}}),
       "the update's marker does not list its files"},
      {"an entry the marker does not list",
       [] {
         // Starts from a full bundle of 0.2.0 and its matching marker, then breaks one thing about
         // it.
         auto entries = update_fixture::bundle_entries("0.2.0");
         entries.push_back({"resources/extra.txt", "x"});
         return update_fixture::tar_gz(entries);
       }(),
       "holds resources/extra.txt, which the install did not lay out"},
      {"a listed entry missing",
       [] {
         auto entries = update_fixture::bundle_entries("0.2.0");
         entries.erase(entries.begin() + 3);  // resources/version.txt
         return update_fixture::tar_gz(entries);
       }(),
       "lacks resources/version.txt, which its marker lists"},
      {"a listed file that differs",
       [] {
         auto entries = update_fixture::bundle_entries("0.2.0");
         entries[3].content = "0.2.1";
         return update_fixture::tar_gz(entries);
       }(),
       "holds resources/version.txt, changed since the install"},
      // A few bytes that would unpack to gigabytes, and more entries than any bundle has.
      {"larger unpacked than the limit", declaring(2 * 1024ull * 1024 * 1024), "the update unpacks to more than 1073741824 bytes"},
      {"more entries than the limit",
       [] {
         std::vector<Entry> entries;
         // Makes one entry more than the limit; with a limit of 10000 this gives 10001 entries,
         // from r/0 to r/10000.
         for (std::size_t i = 0; i <= shell::updater::entries_limit; ++i) entries.push_back({"r/" + std::to_string(i), ""});
         return update_fixture::tar_gz(entries);
       }(),
       "the update holds more than 10000 entries"},
  };
  for (const auto& c : cases) {
    auto installed = install(c.bytes, settings());
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << " gave " << installed.error();
    // Each case starts from the same installed bundle, because every refusal must leave it
    // untouched.
    EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "old program") << c.name;
    EXPECT_EQ(listing(scratch.path()), installed_listing) << c.name;
  }
}

// The install replaces nothing but a folder that an install made for this app, marked so and
// holding nothing but what that install laid out, with a version older than the update. Judged
// when the updater is built, before anything is downloaded, and again at the install: here the
// folder changes in between.
TEST_F(Updater, OnlyABundleHoldingNothingElseIsReplaced) {
  // The files the fixture's install lays out, so a marker that lists them matches the old bundle
  // as it stands.
  const std::vector<Entry> laid_out{{"bin/larkmoor", "old program"}, {"resources/version.txt", "0.1.0"}};
  const auto marker = [&](const std::string& version, const nlohmann::json& files) {
    return update_fixture::marker("bundle", "com.larkmoor.desktop", version, files);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"a shared folder like ~/.local, no marker",
       [&] {
         fs::remove(bundle / update_fixture::marker_path);
         write(bundle / "share" / "keyrings" / "login.keyring", "secrets");
       },
       "the app's folder is no bundle of its own: no install marker"},
      {"a package manager's install", [&] { write(bundle / update_fixture::marker_path, update_fixture::marker("package")); },
       "the package manager updates"},
      {"another product's bundle",
       [&] { write(bundle / update_fixture::marker_path, update_fixture::marker("bundle", "com.other.app")); },
       "the install marker names another product"},
      {"a marker that does not read", [&] { write(bundle / update_fixture::marker_path, "bundle"); },
       "the install marker does not read"},
      {"an unknown kind of install", [&] { write(bundle / update_fixture::marker_path, update_fixture::marker("system")); },
       "the install marker names no known install"},
      {"a marker that lists nothing", [&] { write(bundle / update_fixture::marker_path, marker("0.1.0", nullptr)); },
       "the install marker does not list what the install laid out"},
      {"a marker without a version",
       [&] {
         auto text = nlohmann::json::parse(marker("0.1.0", update_fixture::listing(laid_out)));
         text.erase("version");
         write(bundle / update_fixture::marker_path, text.dump());
       },
       "the install marker names no version"},
      // What the person or another program put there since the install.
      {"a file at the top", [&] { write(bundle / "NOTES.txt", "mine"); }, "holds NOTES.txt, which the install did not lay out"},
      {"a folder", [&] { fs::create_directories(bundle / "share" / "mystuff"); },
       "holds share/mystuff, which the install did not lay out"},
      {"another program beside the app's", [&] { write(bundle / "bin" / "mytool", "#!/bin/sh\n"); },
       "holds bin/mytool, which the install did not lay out"},
      {"the app's own data beside the marker",
       [&] { write(bundle / "share" / "com.larkmoor.desktop" / "cookies.sqlite", "cookies"); },
       "holds share/com.larkmoor.desktop/cookies.sqlite, which the install did not lay out"},
      {"several: the first in name order",
       [&] {
         write(bundle / "share" / "keyrings" / "login.keyring", "secrets");
         write(bundle / "bin" / "mytool", "#!/bin/sh\n");
       },
       "holds bin/mytool, which the install did not lay out"},
      {"a listed file changed", [&] { write(bundle / "resources" / "version.txt", "edited"); },
       "holds resources/version.txt, changed since the install"},
      {"a listed file now a link",
       [&] {
         fs::remove(bundle / "resources" / "version.txt");
         fs::create_symlink("../bin/larkmoor", bundle / "resources" / "version.txt");
       },
       "holds resources/version.txt, changed since the install"},
      // Another instance of the app installed a version meanwhile.
      {"the update's own version installed",
       [&] { write(bundle / update_fixture::marker_path, marker("0.2.0", update_fixture::listing(laid_out))); },
       "the app's folder already holds version 0.2.0"},
      {"a newer version installed",
       [&] { write(bundle / update_fixture::marker_path, marker("0.3.0", update_fixture::listing(laid_out))); },
       "the app's folder already holds version 0.3.0"},
  };
  // One update is signed for 0.2.0 and reused by every case, so each refusal comes from the folder
  // and not from the bytes.
  const auto bytes = update_fixture::bundle("0.2.0");
  const Update update{*shell::Version::parse("0.2.0"), host.bundle_url(), signer.sign(bytes, "version:0.2.0")};
  for (const auto& c : cases) {
    // Each case starts from a freshly laid out bundle.
    fs::remove_all(bundle);
    update_fixture::install_bundle(bundle);
    // The updater is built before the folder is changed, so it is accepted, and only the install
    // sees the change.
    auto u = updater(settings());
    c.arrange();
    // Takes the whole scratch folder, contents included, so a refusal that altered any file or
    // link would show.
    const auto before = tree(scratch.path());
    // The version cases only come up at install, against the update's version, so building a
    // second updater is asserted for the other cases alone.
    const bool version_only = std::string(c.error).starts_with("the app's folder already holds");
    if (!version_only) {  // the check before a download
      // Building another updater after the change must itself refuse the folder, showing the check
      // happens before any download.
      Facility facility(settings());
      auto built = facility.updater();
      ASSERT_FALSE(built) << c.name;
      EXPECT_NE(built.error().find(c.error), std::string::npos) << c.name << " gave " << built.error();
    }
    auto installed = u.install(update, bytes);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << " gave " << installed.error();
    // Several arrangements have more than one fault; the first in name order is reported, e.g.
    // bin/mytool before share/keyrings.
    EXPECT_EQ(tree(scratch.path()), before) << c.name;
  }
}

// Nothing of the person's is lost when what the install laid out is gone: the update lays it out
// again.
TEST_F(Updater, AListedEntryThatIsGoneIsNoReasonToRefuse) {
  // A listed file is gone; the install still goes ahead and lays it out again from the update.
  fs::remove(bundle / "resources" / "version.txt");
  auto installed = install(update_fixture::bundle("0.2.0"), settings());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(bundle / "resources" / "version.txt"), "0.2.0");
}

// The feed must offer more than what the folder holds now, not only more than what runs.
TEST_F(Updater, TheFeedOffersNothingTheInstallAlreadyHolds) {
  // The marker claims 0.3.0 while 0.1.0 runs, so an offer has to be newer than 0.3.0: only 0.4.0
  // is offered.
  const std::vector<Entry> laid_out{{"bin/larkmoor", "old program"}, {"resources/version.txt", "0.1.0"}};
  write(bundle / update_fixture::marker_path,
        update_fixture::marker("bundle", "com.larkmoor.desktop", "0.3.0", update_fixture::listing(laid_out)));
  for (const auto& [version, offered] : std::vector<std::pair<std::string, bool>>{{"0.2.0", false}, {"0.3.0", false}, {"0.4.0", true}}) {
    host.publish(version, update_fixture::bundle(version), signer);
    auto result = check();
    ASSERT_TRUE(result) << version << ": " << result.error();
    EXPECT_EQ(result->has_value(), offered) << version;
  }
}

// An install the user cannot replace is found before anything is downloaded.
TEST_F(Updater, AFolderThisUserCannotReplaceIsFoundBeforeTheDownload) {
  // Running as root, the check is made as nobody, who can read the folders but write none of them;
  // anyone else gets a read-only parent, so the bundle folder cannot be renamed away.
  const bool root = ::geteuid() == 0;
  // Root's test runs the check as nobody, who may read the folders but write none of them, as a
  // person running an install that root made; anyone else's makes the bundle's parent read-only.
  // Either way in a process of its own.
  fs::permissions(scratch.path(), root ? fs::perms(0755) : fs::perms(0555));
  std::string said;
  // Run in a child process so that dropping to nobody does not affect this test process.
  const int status = updater_child({"replaceable-as-nobody", bundle.string()}, {}, &said);
  // Write access is restored before asserting, so the temporary folder can still be removed if an
  // assertion stops the test.
  fs::permissions(scratch.path(), fs::perms(0700));
  // Exit status 1 with the reason on standard error is what the child gives when the folder cannot
  // be replaced.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << said;
  EXPECT_NE(said.find("this user cannot replace " + bundle.string() + ": "), std::string::npos) << said;
}

// One install at a time: a second waits for the first, then judges the folder as the first left
// it.
TEST_F(Updater, AnInstallWaitsForAnotherAndJudgesTheFolderAfterIt) {
  const auto bytes = update_fixture::bundle("0.2.0");
  const Update update{*shell::Version::parse("0.2.0"), host.bundle_url(), signer.sign(bytes, "version:0.2.0")};
  auto u = updater(settings());
  // Takes the folder's lock without waiting, standing in for an install running in another
  // process; the result must both succeed and hold the lock.
  auto held = shell::updater::lock_folder(bundle, shell::updater::Wait::No);
  ASSERT_TRUE(held && *held);
  // The second install runs on its own thread and must still be blocked 300 ms later.
  auto second = std::async(std::launch::async, [&] { return u.install(update, bytes); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Meanwhile the first installed 0.3.0.
  const std::vector<Entry> laid_out{{"bin/larkmoor", "old program"}, {"resources/version.txt", "0.1.0"}};
  // Written while the lock is held, so the second install can only see this marker if it reads the
  // folder after waiting.
  write(bundle / update_fixture::marker_path,
        update_fixture::marker("bundle", "com.larkmoor.desktop", "0.3.0", update_fixture::listing(laid_out)));
  // Releasing the lock lets the second install go on; it then refuses because the folder already
  // holds a newer version.
  held->reset();
  auto installed = second.get();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the app's folder already holds version 0.3.0");
}

TEST_F(Updater, TheSwapKeepsTheFoldersModeAndOwner) {
  // An unusual mode, so a folder recreated with default permissions would be noticed.
  fs::permissions(bundle, fs::perms(0751));
  const bool root = ::geteuid() == 0;  // only root can give the folder to someone else
  if (root) {
    // Only possible as root; other users check that their own owner and group are kept.
    ASSERT_EQ(::chown(bundle.c_str(), 4242, 4343), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(bundle.c_str(), &before), 0);

  auto installed = install(update_fixture::bundle("0.2.0"), settings());
  ASSERT_TRUE(installed) << installed.error();
  struct stat after {};
  ASSERT_EQ(::stat(bundle.c_str(), &after), 0);
  // The bundle path now names the new folder, which must carry the old folder's mode bits, owner
  // and group.
  EXPECT_EQ(after.st_mode & 07777, 0751u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "#!/bin/sh\necho 0.2.0\n");
}

TEST_F(Updater, ABundleReachedThroughALinkIsReplacedWhereItIs) {
  struct Case {
    const char* name;
    fs::path real;    // where the bundle is
    fs::path link;    // the link made
    fs::path target;  // what it points to
    fs::path given;   // the bundle's path as the updater is told it
  } cases[] = {
      {"a linked folder above", scratch / "real" / "bundle", scratch / "via", "real", scratch / "via" / "bundle"},
      {"the bundle itself a link", scratch / "larkmoor-0.1.0", scratch / "larkmoor", "larkmoor-0.1.0", scratch / "larkmoor"},
  };
  for (const auto& c : cases) {
    // Each case lays out a real bundle, links to it, and gives the updater the path through the
    // link.
    update_fixture::install_bundle(c.real);
    fs::create_symlink(c.target, c.link);
    auto s = settings();
    s.bundle = c.given;
    auto installed = install(update_fixture::bundle("0.2.0"), s);
    ASSERT_TRUE(installed) << c.name << ": " << installed.error();
    EXPECT_EQ(read(c.real / "bin" / "larkmoor"), "#!/bin/sh\necho 0.2.0\n") << c.name;
    // The link itself must survive as a link, with the new bundle laid out where the link leads.
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.name;
    // Work folders are dot-named beside the real folder, so any name starting with "." there is a
    // leftover.
    for (const auto& e : fs::directory_iterator(c.real.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << c.name << ": left " << e.path();
  }
}

TEST_F(Updater, ABundleInsideOneFolderOfTheArchiveIsTakenFromIt) {
  // Every entry sits under one top folder, which the install strips, leaving the same layout as a
  // bare archive.
  auto installed = install(update_fixture::tar_gz(update_fixture::bundle_entries("0.2.0", "larkmoor-0.2.0/")), settings());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_EQ(listing(scratch.path()), installed_listing);
}

TEST_F(Updater, InstallVerifiesTheBytesAgain) {
  const auto bytes = update_fixture::bundle("0.2.0");
  auto u = updater(settings());
  Update update{*shell::Version::parse("0.2.0"), host.bundle_url(), signer.sign(bytes, "version:0.2.0")};
  // The update was signed over the 0.2.0 bytes, but 0.2.1's bytes are passed, so install has to
  // check the signature again rather than trust an earlier download.
  auto altered = update_fixture::bundle("0.2.1");
  auto installed = u.install(update, altered);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the update's signature does not verify");
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "old program");
}

// Cut short at any point (a kill, a power cut), an install leaves a bundle that is whole, the old
// one or the new one, once the next start has tidied up; and nothing beside it.
TEST_F(Updater, AnInstallCutShortAnywhereIsMadeWholeAtTheNextStart) {
  struct Case {
    const char* name;
    const char* function;  // the call at which the install is cut
    bool exchange;         // whether the file system has RENAME_EXCHANGE
  } cases[] = {
      {"while unpacking", "archive_write_data_block", true},
      {"at the exchange", "renameat2", true},
      {"between the renames of a swap without exchange", "rename", false},
  };
  // The old bundle has an entry the new one lacks, and the other way round. The install runs in a
  // process of its own, which is cut short.
  const std::vector<Entry> fresh{{"bin", "", Kind::Folder, "", 0755},
                                 {"bin/larkmoor", "#!/bin/sh\necho 0.2.0\n", Kind::File, "", 0755},
                                 {"resources/version.txt", "0.2.0"},
                                 {"share/new.txt", "new"}};
  // The new bundle has share/new.txt and lacks lib/old.so, while the old one has lib/old.so, so
  // the two trees are told apart.
  const auto bytes = update_fixture::tar_gz(update_fixture::with_marker(fresh, "0.2.0"));
  const Update update{*shell::Version::parse("0.2.0"), host.bundle_url(), signer.sign(bytes, "version:0.2.0")};
  const std::vector<Entry> extra{{"lib/old.so", "old library"}};
  testing_support::TempFolder expected;
  // The expected new tree is laid out from the same entries in a folder of its own, since no
  // finished install exists yet to compare with.
  update_fixture::lay_out(expected.path(), update_fixture::with_marker(fresh, "0.2.0"));
  const auto new_tree = tree(expected.path());
  fs::remove_all(bundle);
  update_fixture::install_bundle(bundle, "bundle", extra);
  const auto old_tree = tree(bundle);

  testing_support::TempFolder inputs;
  write(inputs / "update.tar.gz", bytes);
  write(inputs / "update.minisig", update.signature);
  // The child installs from files: the bundle folder, the archive, the signature, the public key
  // and the version.
  const std::vector<std::string> args{"install", bundle.string(), (inputs / "update.tar.gz").string(),
                                      (inputs / "update.minisig").string(), signer.pubkey(), "0.2.0"};
  for (const auto& c : cases) {
    // `at` counts calls of the named function; the child is cut at that call, and the count is
    // raised until an install runs to the end without one.
    for (int at = 1;; ++at) {
      // Stops the loop if the install never gets through, so a failure cannot spin forever.
      ASSERT_LT(at, 50) << c.name << ": the install never ended";
      fs::remove_all(bundle);
      update_fixture::install_bundle(bundle, "bundle", extra);
      // CUT_AT names the function and the call count; CUT_NO_EXCHANGE makes the child swap as on a
      // file system without RENAME_EXCHANGE.
      std::vector<std::string> env{"CUT_AT=" + std::string(c.function) + ":" + std::to_string(at)};
      if (!c.exchange) env.emplace_back("CUT_NO_EXCHANGE=1");
      std::string said;
      const int status = updater_child(args, env, &said);
      // A cut child ends by SIGKILL; a child that was not cut must exit with 0.
      const bool cut = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      ASSERT_TRUE(cut || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << c.name << " at " << at << ": " << said;

      const auto tidied = shell::updater::tidy(bundle);  // the next start
      // The message after `<<` is only evaluated when the expectation fails, so `front()` is
      // reached only when failures is non-empty.
      EXPECT_TRUE(tidied.failures.empty()) << c.name << " at " << at << ": " << tidied.failures.front();
      const auto now = tree(bundle);
      // After tidying, the bundle has to be exactly the old tree or exactly the new tree, never a
      // mix of the two.
      EXPECT_TRUE(now == old_tree || now == new_tree) << c.name << " at " << at;
      EXPECT_EQ(beside(bundle), std::vector<std::string>{}) << c.name << " at " << at;
      // An install that ran to the end must leave the new tree, and ends this case.
      if (!cut) {
        EXPECT_EQ(now, new_tree) << c.name;
        break;
      }
      // Once the journal of a swap without exchange is written, the swap is finished.
      if (!c.exchange && at > 1) {
        // Cut after its first rename, a swap without exchange is completed by tidy, which reports
        // version 0.2.0 as completed.
        EXPECT_EQ(tidied.completed, std::vector<std::string>{"0.2.0"}) << c.name << " at " << at;
      }
    }
  }
}

// The next start removes the work folders of installs cut short beside the bundle, and nothing
// else, and nothing at all while another process installs into the bundle.
TEST(Tidy, RemovesOnlyTheWorkFoldersOfInstallsCutShort) {
  // Two bundles are laid out; only work folders named for `bundle`'s folder name may be touched,
  // and the one named "elsewhere" must survive.
  testing_support::TempFolder scratch;
  const auto bundle = scratch / "larkmoor";
  update_fixture::install_bundle(bundle);
  update_fixture::install_bundle(scratch / "elsewhere");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool removed;
  } cases[] = {
      {".larkmoor.update-a1B2c3", [](const fs::path& p) { write(p / "new" / "bin" / "larkmoor", "half a program"); }, true},
      {".larkmoor.update-Zz9999", [](const fs::path& p) { fs::create_directory(p); }, true},
      {".larkmoor.update-q1w2e3.old", [](const fs::path& p) { update_fixture::install_bundle(p); }, true},  // earlier versions'
      {".larkmoor.update-notes", [](const fs::path& p) { write(p / "notes.txt", "mine"); }, false},
      {".larkmoor.update-a1b2c3.bak", [](const fs::path& p) { write(p / "notes.txt", "mine"); }, false},
      {".other.update-a1b2c3", [](const fs::path& p) { write(p / "notes.txt", "mine"); }, false},
      {"larkmoor.update-a1b2c3", [](const fs::path& p) { write(p / "notes.txt", "mine"); }, false},
      {".larkmoor.update-f1le00", [](const fs::path& p) { write(p, "a file"); }, false},
      {".larkmoor.update-l1nk00", [&](const fs::path& p) { fs::create_directory_symlink("elsewhere", p); }, false},
  };
  // Each case makes its entry beside the bundle, in the scratch folder.
  for (const auto& c : cases) c.make(scratch / c.name);

  // While another process installs, its work folder is in use.
  {
    // With the lock held, tidy must remove nothing, since a running install may still be using its
    // work folder.
    auto held = shell::updater::lock_folder(bundle, shell::updater::Wait::No);
    ASSERT_TRUE(held && *held);
    const auto tidied = shell::updater::tidy(bundle);
    EXPECT_TRUE(tidied.removed.empty());
    // `symlink_status` is used so a link counts as present without being followed.
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(fs::symlink_status(scratch / c.name))) << c.name;
  }

  const auto tidied = shell::updater::tidy(bundle);
  EXPECT_TRUE(tidied.failures.empty());
  EXPECT_TRUE(tidied.completed.empty());
  for (const auto& c : cases) EXPECT_NE(fs::exists(fs::symlink_status(scratch / c.name)), c.removed) << c.name;
  // Three entries match the pattern, the two work folders and one ".old" folder, and exactly those
  // three go.
  EXPECT_EQ(tidied.removed.size(), 3u);
  // The link's target was left alone, and so was the bundle itself.
  EXPECT_EQ(read(scratch / "elsewhere" / "bin" / "larkmoor"), "old program");
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "old program");
}

TEST(Unpack, LinksInsideTheFolderAreKept) {
  testing_support::TempFolder scratch;
  // The leading "./" is accepted, and mode 04755 asks for the set-user bit.
  auto bytes = update_fixture::tar_gz({{"./bin/larkmoor", "p", Kind::File, "", 04755},
                                       {"resources/a/b.txt", "b"},
                                       {"resources/a/up", "", Kind::Symlink, "../a/./b.txt"},
                                       {"resources/same", "", Kind::Hardlink, "resources/a/b.txt"},
                                       // Text that seems to leave, a path that stays: x/y/.. is x.
                                       {"x/y", "", Kind::Folder, "", 0755},
                                       {"deep", "", Kind::Symlink, "x/y"},
                                       {"back", "", Kind::Symlink, "deep/../../resources/a/b.txt"},
                                       {"self", "", Kind::Symlink, "."}});
  auto unpacked = shell::updater::unpack(bytes, scratch.path());
  ASSERT_TRUE(unpacked) << unpacked.error();
  // Reading through the links gives the target file's bytes, so both links were laid out and kept.
  EXPECT_EQ(read(scratch / "resources/a/up"), "b");
  EXPECT_EQ(read(scratch / "back"), "b");
  EXPECT_EQ(read(scratch / "resources/same"), "b");
  // No set-user bit survives.
  EXPECT_EQ(fs::status(scratch / "bin/larkmoor").permissions() & fs::perms::set_uid, fs::perms::none);
}

TEST(Install, TheProgramsFolderIsAnInstallOnlyWhenMarked) {
  using shell::updater::Owner;
  // Lays out a bundle marked for the app, one marked as a package's, one with an empty marker
  // kind, a loose program with no bundle, and a link to the first bundle.
  testing_support::TempFolder scratch;
  update_fixture::install_bundle(scratch / "bundle");
  update_fixture::install_bundle(scratch / "usr", "package");
  update_fixture::install_bundle(scratch / "dot-local", "");
  write(scratch / "loose" / "larkmoor", "program");
  fs::create_symlink("bundle", scratch / "linked");
  struct Case {
    fs::path program;
    std::optional<Owner> owner;  // none: no install
    fs::path folder;
  } cases[] = {
      {scratch / "bundle/bin/larkmoor", Owner::App, scratch / "bundle"},
      {scratch / "linked/bin/../bin/larkmoor", Owner::App, scratch / "bundle"},
      {scratch / "usr/bin/larkmoor", Owner::PackageManager, scratch / "usr"},
      {scratch / "dot-local/bin/larkmoor", std::nullopt, {}},
      {scratch / "loose/larkmoor", std::nullopt, {}},
      {scratch / "missing/bin/larkmoor", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // The app id is matched against the marker; an empty marker kind, a loose program or a missing
    // path all give no install.
    auto install = shell::updater::install_of(c.program, "com.larkmoor.desktop");
    if (!c.owner) {
      EXPECT_FALSE(install) << c.program;
      continue;
    }
    ASSERT_TRUE(install) << c.program << ": " << install.error();
    EXPECT_EQ(install->owner, *c.owner) << c.program;
    EXPECT_EQ(install->folder, fs::canonical(c.folder)) << c.program;
  }
  // The test program itself runs from no bundle.
  EXPECT_FALSE(shell::updater::running_install("com.larkmoor.desktop"));
}

TEST(Facility, AKeyThatDoesNotReadStopsTheUpdater) {
  // A key that is not Base64, and Base64 text that holds a comment but no key, must each stop the
  // updater from being built.
  for (const std::string& key : {std::string("not base64!"), update_fixture::base64("untrusted comment: x\nAAAA\n")}) {
    // Only the key and a bundle folder are set; the key alone has to be enough to refuse.
    Facility facility({.pubkey = key, .bundle = "/tmp"});
    auto built = facility.updater();
    ASSERT_FALSE(built) << key;
  }
}

}  // namespace

namespace {

TEST(Facility, TheBuiltInKeyReads) {
  // The key built into the shell's configuration has to decode from Base64 and parse as a minisign
  // public key.
  auto config = shell::build_config();
  ASSERT_TRUE(config);
  const auto section = config->section("updater");
  ASSERT_TRUE(section);
  auto text = shell::minisign::decode_base64((*section)["pubkey"].get<std::string>());
  ASSERT_TRUE(text) << text.error();
  auto key = shell::minisign::PublicKey::parse(*text);
  EXPECT_TRUE(key) << key.error();
}

}  // namespace

namespace {

// Reads a whole file as bytes; a missing file gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A minisign key pair made by minisign itself, and the release script run on a bundle.
class Release : public ::testing::Test {
 protected:
  // -W makes the secret key without a password, so no prompt blocks the test; the paths are
  // single-quoted for the shell.
  Release() {
    const std::string keygen = "minisign -G -W -p '" + pub.string() + "' -s '" + key.string() + "' >/dev/null";
    EXPECT_EQ(std::system(keygen.c_str()), 0) << "minisign is needed (Debian package minisign)";
  }
  // An app library as far as the script reads it: an ELF file whose section ".larkmoor.update"
  // holds the texts given (the built-in feed address and key), each ending in a NUL.
  std::string library(const std::vector<std::string>& built_in) const {
    std::string texts;
    for (const auto& text : built_in) texts += text + std::string(1, '\0');
    std::ofstream(scratch / "section", std::ios::binary) << texts;
    const std::string objcopy = "objcopy --add-section .larkmoor.update='" + (scratch / "section").string() +
                                "' --set-section-flags .larkmoor.update=alloc,readonly /bin/true '" +
                                (scratch / "library").string() + "'";
    EXPECT_EQ(std::system(objcopy.c_str()), 0) << "objcopy is needed (Debian package binutils)";
    return slurp(scratch / "library");
  }
  // The whole public key file, comment line included, in Base64, the form that settings and the
  // built-in key use.
  std::string pubkey() const { return update_fixture::base64(slurp(pub)); }
  // A bundle of 0.2.0 in one folder, whose app library was built with these texts.
  std::string bundle(const std::vector<std::string>& built_in) const {
    // The app library sits among the bundle's entries, all under one top folder named for the
    // version and platform.
    return update_fixture::tar_gz(update_fixture::bundle_entries(
        "0.2.0", "larkmoor-0.2.0-linux-x86_64/", {{"lib/larkmoor/liblarkmoor-app.so", library(built_in)}}));
  }
  // Runs the script on the bytes; its exit status, with its standard error in `said`.
  int release(const std::string& bytes, const std::string& base) {
    std::ofstream(scratch / "bundle.tar.gz", std::ios::binary) << bytes;
    const std::string command = std::string(LARKMOOR_FIXTURES) + "/../../scripts/release.sh '" +
                                (scratch / "bundle.tar.gz").string() + "' '" + key.string() + "' " + base + " 2>'" +
                                (scratch / "said").string() + "'";
    // `std::system` returns a wait status, so 0 means the script exited with status 0.
    const int status = std::system(command.c_str());
    said = slurp(scratch / "said");
    return status;
  }

  // Declared before `key` and `pub`, so those paths are built from a folder that already exists.
  testing_support::TempFolder scratch;
  fs::path key = scratch / "release.key";
  fs::path pub = scratch / "release.pub";
  std::string said;
};

// The release script's signature and feed, made with minisign itself, are what the updater takes.
TEST_F(Release, TheScriptsFeedInstallsThroughTheUpdater) {
  FeedHost host;
  // The library gets the local host's feed address and this key pair's public key, so clients of
  // this bundle could update from this host.
  const auto bytes = bundle({host.feed_url(), pubkey()});
  // The script writes latest.json beside the archive, which is then served from the feed path.
  ASSERT_EQ(release(bytes, host.origin() + "/"), 0) << said;
  host.put("/feeds/desktop/latest.json", slurp(scratch / "latest.json"));
  host.put("/bundle.tar.gz", bytes);

  const auto installed_bundle = scratch / "installed";
  update_fixture::install_bundle(installed_bundle);
  // Fresh settings pointing at the local host with the script's public key, so the signature that
  // minisign made has to verify in the updater.
  Facility facility({.endpoints = {*support::Url::parse(host.feed_url())},
                     .pubkey = pubkey(),
                     .insecure_transport = true,
                     .current = *shell::Version::parse("0.1.0"),
                     .bundle = installed_bundle});
  auto u = facility.updater();
  ASSERT_TRUE(u) << u.error();
  auto offered = testing_support::run(u->check());
  ASSERT_TRUE(offered && offered->has_value()) << (offered ? "nothing offered" : offered.error());
  EXPECT_EQ((*offered)->version.text(), "0.2.0");
  auto got = testing_support::run(u->download(**offered));
  ASSERT_TRUE(got) << got.error();
  auto installed = u->install(**offered, *got);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(slurp(installed_bundle / "bin" / "larkmoor"), "#!/bin/sh\necho 0.2.0\n");
}

// A bundle whose clients could never take an update again is not signed, and no feed offers it.
TEST_F(Release, ABundleItsClientsCouldNotUpdateFromIsRefused) {
  // A key pair other than the script's signing key, for the case of a mismatched built-in key.
  update_fixture::Signer other;
  const std::string feed = "https://dl.larkmoor.example/feeds/desktop/latest.json";
  struct Case {
    const char* name;
    std::string bytes;
    std::string refusal;  // empty: signed
  } cases[] = {
      {"the signing key's, over HTTPS", bundle({feed, pubkey()}), ""},
      {"plain HTTP to this machine, for tests", bundle({"http://127.0.0.1:8080/feeds/desktop/latest.json", pubkey()}), ""},
      {"plain HTTP to localhost", bundle({pubkey(), "http://localhost/feeds/desktop/latest.json"}), ""},
      {"another key built in", bundle({feed, other.pubkey()}), "its built-in public key is not the signing key's"},
      {"plain HTTP beyond this machine", bundle({"http://dl.larkmoor.example/feeds/desktop/latest.json", pubkey()}),
       "its update feed is not HTTPS: http://dl.larkmoor.example/feeds/desktop/latest.json"},
      {"plain HTTP to a .localhost name", bundle({"http://updates.localhost/feeds/desktop/latest.json", pubkey()}),
       "its update feed is not HTTPS"},
      {"a key that does not read", bundle({feed, update_fixture::base64("untrusted comment: x\nnot a key\n")}),
       "its update public key does not read"},
      {"no key built in", bundle({feed}), "its app library holds 0 update public keys, not one"},
      {"no feed built in", bundle({pubkey()}), "its app library holds 0 update feed addresses, not one"},
      {"no section of them", update_fixture::tar_gz(update_fixture::bundle_entries(
                                 "0.2.0", "", {{"lib/larkmoor/liblarkmoor-app.so", slurp("/bin/true")}})),
       "its app library names no update feed and key"},
      {"no app library", update_fixture::bundle("0.2.0"), "the archive holds no lib/larkmoor/liblarkmoor-app.so"},
  };
  for (const auto& c : cases) {
    // Leftovers of the previous case are removed, so what exists afterwards comes from this run
    // alone.
    fs::remove(scratch / "latest.json");
    fs::remove(scratch / "bundle.tar.gz.minisig");
    // The same HTTPS download base is used for every case, so a refusal comes from the library's
    // built-in texts and not from where the release is published.
    const int status = release(c.bytes, "https://dl.larkmoor.example/");
    if (c.refusal.empty()) {
      EXPECT_EQ(status, 0) << c.name << ": " << said;
      EXPECT_TRUE(fs::exists(scratch / "latest.json")) << c.name;
      continue;
    }
    EXPECT_NE(status, 0) << c.name;
    EXPECT_NE(said.find("refused: " + c.refusal), std::string::npos) << c.name << " said " << said;
    EXPECT_FALSE(fs::exists(scratch / "latest.json")) << c.name;
    // A refused bundle leaves no signature, and no partly written signature either, beside the
    // archive.
    EXPECT_FALSE(fs::exists(scratch / "bundle.tar.gz.minisig")) << c.name;
    EXPECT_FALSE(fs::exists(scratch / "bundle.tar.gz.minisig.partial")) << c.name;
  }
}

}  // namespace
