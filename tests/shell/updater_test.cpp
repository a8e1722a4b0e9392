#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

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

support::Url url(const std::string& text) { return *support::Url::parse(text); }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Everything under a folder, as relative paths.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

class Updater : public ::testing::Test {
 protected:
  Updater() { update_fixture::install_bundle(bundle); }

  shell::updater::Updater updater(Settings settings) {
    Facility facility(std::move(settings));
    auto built = facility.updater();
    EXPECT_TRUE(built) << built.error();
    return *std::move(built);
  }
  Settings settings() {
    Settings s;
    s.endpoints = {url(host.feed_url())};
    s.pubkey = signer.pubkey();
    s.insecure_transport = true;
    s.current = *shell::Version::parse("0.1.0");
    s.bundle = bundle;
    return s;
  }
  support::Result<std::optional<Update>, std::string> check() { return testing_support::run(updater(settings()).check()); }

  // Installs `bytes` as version 0.2.0, signed.
  support::Status<std::string> install(const std::string& bytes, Settings s) {
    Update update{*shell::Version::parse("0.2.0"), host.bundle_url(), signer.sign(bytes, "version:0.2.0")};
    return updater(std::move(s)).install(update, bytes);
  }

  Signer signer;
  FeedHost host;
  testing_support::TempFolder scratch;
  fs::path bundle = scratch / "bundle";
  const std::vector<std::string> installed_listing{
      "bundle",           "bundle/bin",       "bundle/bin/larkmoor", "bundle/resources", "bundle/resources/version.txt",
      "bundle/share",     "bundle/share/com.larkmoor.desktop",       "bundle/share/com.larkmoor.desktop/install.json"};
};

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
  for (const auto& c : cases) {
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
  for (const auto& c : cases) {
    host.put("/feeds/desktop/latest.json", c.body, c.status);
    auto result = check();
    ASSERT_FALSE(result) << c.body;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.body << " gave " << result.error();
  }
}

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
    host.put("/feeds/desktop/latest.json", text + std::string(size - text.size(), ' '));
    auto result = check();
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
  s.endpoints = {url("http://127.0.0.1:1/feeds/desktop/latest.json")};
  auto result = testing_support::run(updater(s).check());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

TEST_F(Updater, PlainHttpNeedsTheInsecureSettingAndAHostOnThisMachine) {
  host.publish("0.2.0", update_fixture::bundle("0.2.0"), signer);
  auto s = settings();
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
  s.endpoints = {url("http://127.0.0.1:1/feeds/desktop/latest.json"), url(host.feed_url())};
  auto result = testing_support::run(updater(s).check());
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->has_value());
}

TEST_F(Updater, TheDownloadIsGivenOnlyWhenItsSignatureVerifies) {
  const auto bytes = update_fixture::bundle("0.2.0");
  Signer other;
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

  auto installed = u.install(**offered, *got);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_EQ(read(bundle / "resources" / "version.txt"), "0.2.0");
  EXPECT_EQ(fs::status(bundle / "bin" / "larkmoor").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(listing(scratch.path()), installed_listing);
}

// An install that fails leaves the installed bundle as it was and nothing beside it.
TEST_F(Updater, RefusedArchivesLeaveTheBundleAlone) {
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
  };
  for (const auto& c : cases) {
    auto installed = install(c.bytes, settings());
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << " gave " << installed.error();
    EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "old program") << c.name;
    EXPECT_EQ(listing(scratch.path()), installed_listing) << c.name;
  }
}

// The install replaces nothing but a folder that an install made for this app and marked so.
TEST_F(Updater, OnlyAMarkedBundleOfThisAppIsReplaced) {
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
  };
  const auto bytes = update_fixture::bundle("0.2.0");
  for (const auto& c : cases) {
    fs::remove_all(bundle);
    update_fixture::install_bundle(bundle);
    c.arrange();
    const auto before = listing(scratch.path());
    auto installed = install(bytes, settings());
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << " gave " << installed.error();
    EXPECT_EQ(listing(scratch.path()), before) << c.name;
    EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "old program") << c.name;
  }
}

TEST_F(Updater, TheSwapKeepsTheFoldersModeAndOwner) {
  fs::permissions(bundle, fs::perms(0751));
  const bool root = ::geteuid() == 0;  // only root can give the folder to someone else
  if (root) {
    ASSERT_EQ(::chown(bundle.c_str(), 4242, 4343), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(bundle.c_str(), &before), 0);

  auto installed = install(update_fixture::bundle("0.2.0"), settings());
  ASSERT_TRUE(installed) << installed.error();
  struct stat after {};
  ASSERT_EQ(::stat(bundle.c_str(), &after), 0);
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
    update_fixture::install_bundle(c.real);
    fs::create_symlink(c.target, c.link);
    auto s = settings();
    s.bundle = c.given;
    auto installed = install(update_fixture::bundle("0.2.0"), s);
    ASSERT_TRUE(installed) << c.name << ": " << installed.error();
    EXPECT_EQ(read(c.real / "bin" / "larkmoor"), "#!/bin/sh\necho 0.2.0\n") << c.name;
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.name;
    for (const auto& e : fs::directory_iterator(c.real.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << c.name << ": left " << e.path();
  }
}

TEST_F(Updater, ABundleInsideOneFolderOfTheArchiveIsTakenFromIt) {
  auto installed = install(update_fixture::tar_gz(update_fixture::bundle_entries("0.2.0", "larkmoor-0.2.0/")), settings());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_EQ(listing(scratch.path()), installed_listing);
}

TEST_F(Updater, InstallVerifiesTheBytesAgain) {
  const auto bytes = update_fixture::bundle("0.2.0");
  auto u = updater(settings());
  Update update{*shell::Version::parse("0.2.0"), host.bundle_url(), signer.sign(bytes, "version:0.2.0")};
  auto altered = update_fixture::bundle("0.2.1");
  auto installed = u.install(update, altered);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the update's signature does not verify");
  EXPECT_EQ(read(bundle / "bin" / "larkmoor"), "old program");
}

TEST(Unpack, LinksInsideTheFolderAreKept) {
  testing_support::TempFolder scratch;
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
  EXPECT_EQ(read(scratch / "resources/a/up"), "b");
  EXPECT_EQ(read(scratch / "back"), "b");
  EXPECT_EQ(read(scratch / "resources/same"), "b");
  // No set-user bit survives.
  EXPECT_EQ(fs::status(scratch / "bin/larkmoor").permissions() & fs::perms::set_uid, fs::perms::none);
}

TEST(Install, TheProgramsFolderIsAnInstallOnlyWhenMarked) {
  using shell::updater::Owner;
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
  for (const std::string& key : {std::string("not base64!"), update_fixture::base64("untrusted comment: x\nAAAA\n")}) {
    Facility facility({.pubkey = key, .bundle = "/tmp"});
    auto built = facility.updater();
    ASSERT_FALSE(built) << key;
  }
}

}  // namespace

namespace {

TEST(Facility, TheBuiltInKeyReads) {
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

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The release script's signature and feed, made with minisign itself, are what the updater takes.
TEST(Release, TheScriptsFeedInstallsThroughTheUpdater) {
  testing_support::TempFolder scratch;
  const auto key = scratch / "release.key";
  const auto pub = scratch / "release.pub";
  const std::string keygen = "minisign -G -W -p '" + pub.string() + "' -s '" + key.string() + "' >/dev/null";
  ASSERT_EQ(std::system(keygen.c_str()), 0) << "minisign is needed (Debian package minisign)";
  const auto bytes = update_fixture::tar_gz(update_fixture::bundle_entries("0.2.0", "larkmoor-0.2.0-linux-x86_64/"));
  {
    std::ofstream(scratch / "bundle.tar.gz", std::ios::binary) << bytes;
  }
  FeedHost host;
  const std::string release = std::string(LARKMOOR_FIXTURES) + "/../../scripts/release.sh '" +
                              (scratch / "bundle.tar.gz").string() + "' '" + key.string() + "' " + host.origin() + "/ 2>/dev/null";
  ASSERT_EQ(std::system(release.c_str()), 0);
  host.put("/feeds/desktop/latest.json", slurp(scratch / "latest.json"));
  host.put("/bundle.tar.gz", bytes);

  const auto bundle = scratch / "installed";
  update_fixture::install_bundle(bundle);
  Facility facility({.endpoints = {*support::Url::parse(host.feed_url())},
                     .pubkey = update_fixture::base64(slurp(pub)),
                     .insecure_transport = true,
                     .current = *shell::Version::parse("0.1.0"),
                     .bundle = bundle});
  auto u = facility.updater();
  ASSERT_TRUE(u) << u.error();
  auto offered = testing_support::run(u->check());
  ASSERT_TRUE(offered && offered->has_value()) << (offered ? "nothing offered" : offered.error());
  EXPECT_EQ((*offered)->version.text(), "0.2.0");
  auto got = testing_support::run(u->download(**offered));
  ASSERT_TRUE(got) << got.error();
  auto installed = u->install(**offered, *got);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(slurp(bundle / "bin" / "larkmoor"), "#!/bin/sh\necho 0.2.0\n");
}

}  // namespace
