// The keychain store against a real Secret Service: a D-Bus session bus of the test's own and
// gnome-keyring-daemon on it, both in a throwaway HOME; and against a service on that bus that
// never answers.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>

#include "app_fixture.hpp"
#include "browser_requests.hpp"
#include "common/cell_fixture.hpp"
#include "common/run.hpp"
#include "common/write_all.hpp"
#include "helpers.hpp"
#include "lm_desktop/kept.hpp"
#include "lm_desktop/sign_in.hpp"
#include "support/http_client.hpp"
#include "support/runtime.hpp"

using namespace testing_helpers;
using lm_desktop::kept::System;

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  for (std::size_t start = 0; start <= rest.size();) {
    auto end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    if (::access((rest.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A desktop keeping its sign-in in the system keychain, with a main window in `app`.
std::shared_ptr<lm_desktop::Desktop> with_main_window(const std::shared_ptr<shell::FakeShell>& app) {
  shell::WindowOptions options;
  options.label = "main";
  EXPECT_TRUE(app->create_window(options));
  auto desktop = std::make_shared<lm_desktop::Desktop>();
  desktop->app = app;
  desktop->client = *support::http::Client::create({});
  desktop->store = lm_desktop::kept::system();
  return desktop;
}

// A child process with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  static Child start(std::vector<std::string> argv, const std::filesystem::path& errors) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    child.in = to[1];
    child.out = from[0];
    return child;
  }
  void stop() {
    if (pid <= 0) return;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    in = out = -1;
  }
};

// Owns the Secret Service's name on the session bus and never answers: every method call to it is
// dropped, as a daemon that hangs, or one waiting behind a prompt, leaves its callers. Its own
// connection, so that it stands apart from the one libsecret uses.
class UnansweringSecrets {
 public:
  UnansweringSecrets() {
    GError* error = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    connection_ = g_dbus_connection_new_for_address_sync(
        address ? address : "", static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      ADD_FAILURE() << "no connection to the session bus: " << (error ? error->message : "");
      g_clear_error(&error);
      return;
    }
    g_dbus_connection_add_filter(connection_, drop, &held_, nullptr);
    // Flag 4: do not queue, so that the name is this connection's or the call fails.
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    EXPECT_EQ(answer, 1u) << "the name is not this connection's: " << (error ? error->message : "");
    g_clear_error(&error);
  }
  // Closing the connection gives the name back.
  ~UnansweringSecrets() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  UnansweringSecrets(const UnansweringSecrets&) = delete;
  UnansweringSecrets& operator=(const UnansweringSecrets&) = delete;

  // How many calls it left unanswered.
  int held() const { return held_.load(); }

 private:
  static GDBusMessage* drop(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* connection_ = nullptr;
  std::atomic<int> held_{0};
};

// The session bus and the keyring daemon for the whole suite: libsecret and GDBus keep their
// connection to the session bus for the life of the process.
class Keychain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon")) {
      missing = true;
      return;
    }
    home = std::make_unique<TempFolder>();
    const auto& root = home->path();
    std::filesystem::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    // A session bus without service activation, so that nothing but the daemon started here can
    // answer for the Secret Service.
    std::ofstream(root / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << root.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    env.push_back(std::make_unique<EnvVar>("HOME", root.string()));
    env.push_back(std::make_unique<EnvVar>("XDG_DATA_HOME", (root / "data").string()));
    env.push_back(std::make_unique<EnvVar>("XDG_CONFIG_HOME", (root / "config").string()));
    env.push_back(std::make_unique<EnvVar>("XDG_CACHE_HOME", (root / "cache").string()));
    env.push_back(std::make_unique<EnvVar>("XDG_RUNTIME_DIR", (root / "run").string()));
    bus = Child::start({"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork", "--print-address=1"},
                       root / "bus.log");
    FILE* lines = ::fdopen(::dup(bus.out), "r");
    char line[512] = {};
    if (!lines || !std::fgets(line, sizeof line, lines)) throw std::runtime_error("the session bus did not start");
    std::fclose(lines);
    std::string address = line;
    while (!address.empty() && address.back() == '\n') address.pop_back();
    env.push_back(std::make_unique<EnvVar>("DBUS_SESSION_BUS_ADDRESS", address));
    start_keyring();
  }

  static void TearDownTestSuite() {
    if (missing) return;
    secret_service_disconnect();
    keyring.stop();
    bus.stop();
    env.clear();
    home.reset();
  }

  void SetUp() override {
    if (missing) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed: the Secret Service tests do not run";
  }

  // gnome-keyring-daemon with only its secrets component, its login keyring unlocked (or created)
  // with the empty password read from standard input; waits until it owns its bus name.
  static void start_keyring() {
    keyring = Child::start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                           home->path() / "keyring.log");
    const bool unlocked = testing_support::write_all(keyring.in, "\n");
    ::close(keyring.in);
    keyring.in = -1;
    ASSERT_TRUE(unlocked) << "the keyring daemon's standard input took no password";
    ASSERT_TRUE(eventually([] { return owned("org.freedesktop.secrets"); })) << "the keyring daemon did not register";
  }
  static void stop_keyring() {
    keyring.stop();
    ASSERT_TRUE(eventually([] { return !owned("org.freedesktop.secrets"); }));
  }

  static bool owned(const char* name) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
      g_clear_error(&error);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(connection);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has != FALSE;
  }

  // The secret of the item with these attributes, whatever schema name it carries.
  static std::optional<std::string> secret_by_attributes(const std::string& service, const std::string& account) {
    static const SecretSchema any = {"any", SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    auto entry = System::entry(account);
    if (!entry) return std::nullopt;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    GError* error = nullptr;
    SecretValue* found =
        secret_service_lookup_sync(static_cast<::SecretService*>(entry->service()), &any, attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (!found) return std::nullopt;
    std::string out = secret_value_get_text(found);
    secret_value_unref(found);
    return out;
  }

  static inline bool missing = false;
  static inline std::unique_ptr<TempFolder> home;
  static inline std::vector<std::unique_ptr<EnvVar>> env;
  static inline Child bus;
  static inline Child keyring;

  LogCapture log;
  System store;
};

TEST_F(Keychain, KeepsReplacesAndForgetsOneItemPerOrigin) {
  const auto acme = url("https://acme.larkmoor.app/");
  const auto acme_port = url("https://acme.larkmoor.app:8443/");
  const auto plain = url("http://acme.larkmoor.app/");
  EXPECT_EQ(store.name(), "System");
  EXPECT_EQ(store.get(acme), std::nullopt);

  store.set(acme, "first");
  store.set(acme_port, "on-8443");
  EXPECT_EQ(store.get(acme), "first");
  EXPECT_EQ(store.get(acme_port), "on-8443");
  EXPECT_EQ(store.get(plain), std::nullopt);

  store.set(acme, "second");
  EXPECT_EQ(store.get(acme), "second");
  EXPECT_EQ(secret_by_attributes("com.larkmoor.desktop", "https://acme.larkmoor.app/"), "second");
  EXPECT_EQ(secret_by_attributes("com.larkmoor.desktop", "https://acme.larkmoor.app:8443/"), "on-8443");

  store.remove(acme);
  EXPECT_EQ(store.get(acme), std::nullopt);
  EXPECT_EQ(store.get(acme_port), "on-8443");
  store.remove(acme);  // nothing left to remove: not a failure
  store.remove(acme_port);

  // Absence is silent; only failures are logged.
  EXPECT_TRUE(log.with("lm_desktop::kept").empty());
}

// Any program of the person's can write the item: a secret that is no session token (one that
// would add headers or cookies to the organization's requests) reads as unreadable, with the
// warning, and is never handed on.
TEST_F(Keychain, ReadsOnlyWhatASessionCookieCanCarry) {
  const auto origin = url("http://127.0.0.1:3000/");
  struct Case {
    std::string secret;
    bool token;
  };
  const std::vector<Case> cases = {
      {"a.b-c_d~e", true},
      {std::string(4096, 'x'), true},
      {"tok_x\r\nX-Injected: 1", false},
      {"tok_a; lm_session=evil; other=1", false},
      {"with space", false},
      {"Grüße", false},
      {std::string(4097, 'x'), false},
  };
  for (const auto& c : cases) {
    store.set(origin, c.secret);
    EXPECT_EQ(secret_by_attributes("com.larkmoor.desktop", origin.href()), c.secret) << "kept as it came";
    const auto before = log.with("the kept sign-in could not be read").size();
    EXPECT_EQ(store.get(origin), c.token ? std::optional(c.secret) : std::nullopt) << c.secret;
    EXPECT_EQ(log.with("the kept sign-in could not be read").size(), before + (c.token ? 0 : 1)) << c.secret;
  }
  store.remove(origin);
}

// A locked keychain hides its items: that is a failure to read, never "nothing kept", and nothing
// is kept in it, since keeping would ask the person to unlock it and wait. A sign-in still ends in
// the window for this run; once the keychain is open again, the item kept before is there.
TEST_F(Keychain, ALockedKeychainIsNotAbsenceAndIsNeverAskedToOpen) {
  testing_support::CellFixture cell;
  cell.add_session("kept-token");
  const auto origin = url(cell.origin());
  store.set(origin, "kept-token");

  auto entry = System::entry(origin.href());
  ASSERT_TRUE(entry);
  auto* service = static_cast<::SecretService*>(entry->service());
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  const gint count = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  ASSERT_EQ(count, 1) << (error ? error->message : "");

  const auto warned = [&](const char* message) {
    for (const auto& line : log.with(message)) {
      if (line.find("WARN") != std::string::npos && line.find("err=\"the keychain is locked\"") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_EQ(store.get(origin), std::nullopt);
  EXPECT_TRUE(warned("the kept sign-in could not be read"));

  // The restore gives the window nothing; the keep after a sign-in returns with the warning.
  auto app = std::make_shared<shell::FakeShell>();
  auto desktop = with_main_window(app);
  testing_support::run(lm_desktop::kept::restore(desktop, origin));
  EXPECT_TRUE(app->jar().empty());
  for (const auto& request : cell.requests()) EXPECT_NE(request["path"], "/api/me") << "nothing was read, so nothing is checked";
  testing_support::run(lm_desktop::kept::keep(desktop->store, origin, "fresh-token"));
  EXPECT_TRUE(warned("the sign-in is not kept: the person signs in at the next start"));
  desktop->app.reset();

  // Open again (the daemon starts with the keyring unlocked): the item kept before is there.
  stop_keyring();
  secret_service_disconnect();
  start_keyring();
  EXPECT_EQ(store.get(origin), "kept-token");
  store.remove(origin);
}

TEST_F(Keychain, ASecretThatIsNotUtf8IsUnreadable) {
  const auto origin = url("https://binary.example.com/");
  static const SecretSchema schema = {"com.larkmoor.desktop", SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  for (const std::string& bytes : std::vector<std::string>{"\xff\xfe token", std::string("nul\0inside", 10)}) {
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    auto entry = System::entry(origin.href());
    ASSERT_TRUE(entry);
    const std::string account = origin.href();
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("com.larkmoor.desktop"));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    GError* error = nullptr;
    const bool stored = secret_service_store_sync(static_cast<::SecretService*>(entry->service()), &schema, attributes,
                                                  SECRET_COLLECTION_DEFAULT, "binary", value, nullptr, &error);
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    ASSERT_TRUE(stored) << (error ? error->message : "");
    const auto before = log.with("the kept sign-in could not be read").size();
    EXPECT_EQ(store.get(origin), std::nullopt);
    EXPECT_EQ(log.with("the kept sign-in could not be read").size(), before + 1);
  }
  store.remove(origin);
  EXPECT_EQ(secret_by_attributes("com.larkmoor.desktop", origin.href()), std::nullopt);
}

// keep after a sign-in, then a restore at the next start, over the real keychain.
TEST_F(Keychain, AKeptSignInIsRestoredIntoTheWindow) {
  testing_support::CellFixture cell;
  cell.add_session("kept-token");
  auto app = std::make_shared<shell::FakeShell>();
  auto desktop = with_main_window(app);
  const auto origin = url(cell.origin());

  testing_support::run(lm_desktop::kept::keep(desktop->store, origin, "kept-token"));
  testing_support::run(lm_desktop::kept::restore(desktop, origin));
  ASSERT_EQ(app->jar().size(), 1u);
  EXPECT_EQ(app->jar()[0], lm_desktop::kept::in_memory(origin, "kept-token"));

  // The organization refuses the token at the next start: the item goes.
  cell.override({{"method", "GET"}, {"path", "/api/me"}, {"status", 401}});
  testing_support::run(lm_desktop::kept::restore(desktop, origin));
  EXPECT_EQ(secret_by_attributes("com.larkmoor.desktop", origin.href()), std::nullopt);
  desktop->app.reset();
}

// Failures other than absence are logged, never passed on; the keychain coming back works again.
TEST_F(Keychain, AKeychainThatIsGoneIsLoggedAndReadsAsNothing) {
  const auto origin = url("https://acme.larkmoor.app/");
  store.set(origin, "kept");
  stop_keyring();

  EXPECT_EQ(store.get(origin), std::nullopt);
  store.set(origin, "fresh");
  store.remove(origin);
  const auto warned = [&](const char* message) {
    for (const auto& line : log.with(message)) {
      if (line.find("WARN") != std::string::npos && line.find(" err=") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(warned("the kept sign-in could not be read"));
  EXPECT_TRUE(warned("the sign-in is not kept: the person signs in at the next start"));
  EXPECT_TRUE(warned("the kept sign-in could not be forgotten"));

  // The keyring comes back with the item it kept on disk.
  secret_service_disconnect();
  start_keyring();
  EXPECT_EQ(store.get(origin), "kept");
  store.remove(origin);
}

// A keychain that never answers holds up neither the window nor a sign-in: each call is given up
// after the keychain's time limit, with the warning that the sign-in is not kept; the restore gives
// the window nothing, and a sign-in through the browser completes for this run. While a call waits,
// the runtime and the main thread's loop go on.
TEST_F(Keychain, AKeychainThatNeverAnswersIsGivenUp) {
  using Clock = std::chrono::steady_clock;
  // Far above the keychain's limit: the point is that nothing waits for the keychain itself.
  constexpr auto bound = std::chrono::seconds(20);
  stop_keyring();
  secret_service_disconnect();
  std::optional<UnansweringSecrets> secrets(std::in_place);
  ASSERT_TRUE(owned("org.freedesktop.secrets"));

  testing_support::CellFixture cell;
  RecordingBrowser browser;
  auto runtime = std::make_shared<support::Runtime>(2);
  auto app = std::make_shared<shell::FakeShell>();
  auto desktop = std::make_shared<lm_desktop::Desktop>();
  app->manage(runtime);
  desktop->app = app;
  app->manage(desktop);
  shell::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  ASSERT_TRUE(app->create_window(options));
  support::http::Options http;
  http.timeout = std::chrono::seconds(10);
  desktop->client = *support::http::Client::create(http);
  desktop->store = lm_desktop::kept::system();
  desktop->origin_slot.set(url(cell.origin()));
  auto [listener, port] = bind_listener();
  desktop->loopback = port;
  lm_desktop::sign_in::listen(listener, lm_desktop::sign_in::Loopback{app, port});
  const auto origin = url(cell.origin());
  const auto not_kept = [&] {
    std::size_t n = 0;
    for (const auto& line : log.with("the sign-in is not kept")) {
      if (line.find("WARN") != std::string::npos && line.find("err=\"the keychain did not answer in time\"") != std::string::npos) ++n;
    }
    return n;
  };

  // The restore at start: it waits for the keychain on the blocking pool, never on the runtime's
  // threads or the main thread.
  std::promise<void> restored;
  auto restoring = restored.get_future();
  auto restore = [](std::shared_ptr<lm_desktop::Desktop> d, support::Url o, std::promise<void>& done) -> support::asio::awaitable<void> {
    co_await lm_desktop::kept::restore(std::move(d), std::move(o));
    done.set_value();
  };
  const auto began = Clock::now();
  support::spawn(runtime->executor(), restore(desktop, origin, restored), "test", "restore");
  ASSERT_TRUE(eventually([&] { return secrets->held() > 0; })) << "the keychain was never asked";
  std::promise<void> served;
  support::asio::post(runtime->executor(), [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(bound), std::future_status::ready) << "the runtime waits for the keychain";
  bool looped = false;
  g_idle_add(
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &looped);
  while (!looped) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(restoring.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the keychain answered after all";
  if (restoring.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the restore waits for the keychain";
    std::abort();  // the task still refers to the promise on this stack
  }
  EXPECT_LT(Clock::now() - began, bound);
  EXPECT_TRUE(app->jar().empty());
  EXPECT_EQ(not_kept(), 1u);

  // A sign-in through the browser: the loopback's answer comes once the keep is given up, and the
  // window is signed in for this run.
  testing_support::run(lm_desktop::sign_in::start(app, url(cell.origin() + "auth/login")));
  ASSERT_TRUE(browser.received(1));
  auto to_loopback = browse(browser.urls()[0]);
  ASSERT_EQ(to_loopback.status, 302u);
  const auto asked = Clock::now();
  auto done = browse(*to_loopback.header("Location"));
  EXPECT_LT(Clock::now() - asked, bound);
  EXPECT_EQ(done.status, 200u);
  EXPECT_NE(done.body.find("You are signed in"), std::string::npos);
  auto jar = app->jar();
  ASSERT_EQ(jar.size(), 1u);
  EXPECT_EQ(jar[0].name, "lm_session");
  EXPECT_FALSE(jar[0].expires) << "a session cookie, for this run only";
  auto window = app->window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->navigations.back(), cell.origin());
  EXPECT_EQ(not_kept(), 2u);

  runtime->stop();
  runtime->context().restart();
  runtime->context().poll();
  desktop->app.reset();

  // The keyring daemon takes the name back for the tests that follow.
  secrets.reset();
  ASSERT_TRUE(eventually([] { return !owned("org.freedesktop.secrets"); }));
  secret_service_disconnect();
  start_keyring();
}

}  // namespace

namespace {

// Without a session bus there is no credential store: every call warns and nothing is kept. GDBus
// keeps a process's first session connection, so the check runs in a process of its own, this
// test program again, with a bus address that leads nowhere.
TEST(NoSecretService, EveryCallWarnsThatThereIsNoCredentialStore) {
  if (std::getenv("LM_KEPT_WITHOUT_BUS")) {
    LogCapture log;
    System store;
    const auto origin = url("https://acme.larkmoor.app/");
    EXPECT_EQ(store.get(origin), std::nullopt);
    store.set(origin, "token");
    store.remove(origin);
    auto lines = log.with("no credential store: the sign-in is not kept");
    EXPECT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_NE(line.find(" err="), std::string::npos) << line;
    EXPECT_EQ(log.with("lm_desktop::kept").size(), 3u);
    return;
  }
  TempFolder dir;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("DISPLAY=")) continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string());
  env_text.push_back("LM_KEPT_WITHOUT_BUS=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=NoSecretService.EveryCallWarnsThatThereIsNoCredentialStore";
  char* argv[] = {program.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check without a session bus failed (its output is above)";
}

}  // namespace
