// The GTK/WebKitGTK shell on a real display (run under xvfb-run): the app's pages served under
// their policy, the command bridge and its boundary, the page-side dialogs, the window hooks and
// the cookie store with its data folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/temp_folder.hpp"
#include "shell/config.hpp"
#include "shell/gtk.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using shell::Json;

// The organization stand-in (tests/fixtures/org_page.py), a real HTTP server on 127.0.0.1 or on
// another loopback address such as "::1".
class OrgPage {
 public:
  explicit OrgPage(std::string host = "127.0.0.1") {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string script = std::string(LARKMOOR_FIXTURES) + "/org_page.py";
    char python[] = "python3";
    char* argv[] = {python, script.data(), host.data(), nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];  // the fixture stops when this closes, also when the test dies
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    const bool v6 = host.find(':') != std::string::npos;
    if (!line.empty()) url = "http://" + (v6 ? "[" + host + "]" : host) + ":" + line + "/";
    // Every later line names one request the fixture received.
    reader_ = std::thread([this, fd = out[0]] {
      std::string text;
      char ch = 0;
      while (read(fd, &ch, 1) == 1) {
        if (ch != '\n') {
          text += ch;
          continue;
        }
        std::lock_guard lock(mutex_);
        requests_.push_back(std::exchange(text, {}));
      }
      close(fd);
    });
  }
  ~OrgPage() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  OrgPage(const OrgPage&) = delete;
  OrgPage& operator=(const OrgPage&) = delete;

  // The requests so far, as "GET <path> <Sec-Fetch-Dest>".
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool requested(std::string_view line) const {
    auto all = requests();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  std::string url;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread reader_;
};

// Ends a shell's loop with status 99 unless cancelled before `limit`.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<shell::Shell> target, std::chrono::seconds limit)
      : thread_([this, target, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return cancelled_; })) target->exit(99);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool cancelled_ = false;
  std::thread thread_;
};

constexpr auto time_limit = 90s;

// Runs the app with `tick` called every 50 ms until it returns false or the app exits; the app's
// exit status, 99 when the time limit ended it.
int run_ticking(const std::shared_ptr<shell::Shell>& app, shell::RunHooks hooks, std::function<bool()>& tick) {
  const guint ticking =
      g_timeout_add(50, [](gpointer data) -> gboolean { return (*static_cast<std::function<bool()>*>(data))() ? TRUE : FALSE; }, &tick);
  int status = 0;
  {
    Watchdog watchdog(app, time_limit);
    status = app->run(std::move(hooks));
  }
  g_source_remove(ticking);
  return status;
}

// Runs in the main frame of every page: probes the bridge and the page, then reports by navigating
// to an address that the window's navigation hook catches.
constexpr const char* probe_script = R"JS((function () {
  const ipc = (cmd, args) => window.webkit.messageHandlers.ipc.postMessage({ cmd: cmd, args: args });
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e && e.message }));
  const report = (r) => { location.href = "larkmoor://localhost/report?" + encodeURIComponent(JSON.stringify(r)); };
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(e.effectiveDirective + " " + (e.blockedURI || "inline"));
  });
  window.addEventListener("load", async () => {
    const script = document.createElement("script");
    script.src = "https://cdn.example/x.js";
    const style = document.createElement("link");
    style.rel = "stylesheet";
    style.href = "https://cdn.example/x.css";
    document.head.append(script, style);
    const inline = document.createElement("script");
    inline.textContent = "window.__inline = true;";
    document.head.appendChild(inline);
    const connect = document.getElementById("connect");
    const mark = document.querySelector("img.mark");
    report({
      page: location.href,
      echo: await settle(ipc("echo", { x: 1, text: "grüße" })),
      later: await settle(ipc("later", {})),
      connect: await settle(ipc("connect", { address: "acme" })),
      unknown: await settle(ipc("nope", {})),
      plugin: await settle(ipc("plugin:updater|check", {})),
      confirm: await settle(Promise.resolve().then(() => window.confirm("sure?"))),
      alert: typeof window.alert("hello"),
      inline: window.__inline === true,
      connectShown: !!connect && connect.hidden === false,
      lang: document.documentElement.lang,
      display: getComputedStyle(document.body).display,
      markLoaded: !!mark && mark.complete && mark.naturalWidth > 0,
      violations: await new Promise((done) => setTimeout(() => done(violations.sort()), 100)),
      opened: window.open(location.origin + "/opened") === null,
      linked: (() => {
        const a = document.createElement("a");
        a.href = "/linked";
        a.target = "_blank";
        document.body.appendChild(a);
        a.click();
        return location.href;
      })(),
    });
  });
})();)JS";

std::string decode_component(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

const Json* find(const std::vector<Json>& reports, std::string_view page_prefix) {
  for (const auto& r : reports) {
    if (r.value("page", "").starts_with(page_prefix)) return &r;
  }
  return nullptr;
}

TEST(GtkShell, ServesTheAppsPagesAndGuardsTheBridge) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value());
  testing_support::TempFolder scratch;
  const auto data_folder = scratch.path();
  OrgPage org;
  ASSERT_FALSE(org.url.empty()) << "the organization fixture did not start";

  auto made = shell::create_gtk_shell({.config = *config, .data_folder = data_folder});
  ASSERT_TRUE(made.has_value()) << made.error();
  std::shared_ptr<shell::Shell> app = *made;

  std::vector<Json> reports;
  std::vector<Json> frame_reports;
  std::vector<std::string> calls;
  std::vector<std::string> loads;
  std::vector<shell::Cookie> listed_after_load;
  std::vector<shell::Cookie> listed_after_set;
  std::vector<std::string> errors;
  std::vector<std::string> new_windows;
  std::vector<std::string> downloads;
  std::filesystem::create_directories(data_folder / "downloads");
  int notices = 0;

  auto check_cookies = [&] {
    app->cookies("main", org.url, [&](auto first) {
      if (!first) errors.push_back(first.error());
      if (first) listed_after_load = *first;
      shell::Cookie given{.name = "given", .value = "t", .domain = "127.0.0.1", .path = "/", .http_only = true,
                          .expires = std::chrono::system_clock::now() + 24h};
      app->set_cookie("main", given, [&](auto set) {
        if (!set) errors.push_back(set.error());
        app->cookies("main", org.url, [&](auto second) {
          if (!second) errors.push_back(second.error());
          if (second) listed_after_set = *second;
          // Downloads: the first is refused, the second goes to the folder the hook chose.
          EXPECT_TRUE(app->navigate("main", org.url + "refused.pdf").has_value());
        });
      });
    });
  };

  shell::WindowOptions main{.label = "main", .url = "index.html?view=connect", .title = "Larkmoor", .size = {1280, 800},
                            .min_size = shell::Size{900, 600}, .init_script = probe_script};
  main.handlers.navigation = [&](const std::string& url) {
    constexpr std::string_view report = "larkmoor://localhost/report?";
    if (!url.starts_with(report)) return shell::Navigation::Go;
    auto parsed = Json::parse(decode_component(std::string_view(url).substr(report.size())), nullptr, false);
    if (parsed.is_object() && parsed.value("page", "").ends_with("/frame")) {
      frame_reports.push_back(parsed);  // the init script ran in a sub-frame: wrong
      return shell::Navigation::Stop;
    }
    reports.push_back(std::move(parsed));
    if (reports.size() == 1) {
      EXPECT_TRUE(app->navigate("main", org.url).has_value());
    } else {
      check_cookies();
    }
    return shell::Navigation::Stop;
  };
  main.handlers.new_window = [&](const std::string& url) { new_windows.push_back(url); };
  main.handlers.download = [&](shell::DownloadEvent& event) {
    if (auto* requested = std::get_if<shell::DownloadRequested>(&event)) {
      downloads.push_back("requested " + requested->url + " " + requested->destination.filename().string());
      if (requested->url.ends_with("refused.pdf")) {
        EXPECT_TRUE(app->navigate("main", org.url + "kept.pdf").has_value());
        return false;
      }
      requested->destination = data_folder / "downloads" / "chosen.pdf";
      return true;
    }
    const auto& finished = std::get<shell::DownloadFinished>(event);
    downloads.push_back("finished " + finished.url + " " + finished.path.filename().string() + " " +
                        (finished.success ? "ok" : "failed"));
    app->exit(0);
    return true;
  };
  main.handlers.page_load = [&](const std::string& label, const std::string& url, shell::LoadEvent event) {
    loads.push_back(label + " " + std::string(shell::to_string(event)) + " " + url);
  };

  shell::RunHooks hooks;
  hooks.commands = [&](shell::Call call, shell::Reply reply) {
    calls.push_back(call.name + " " + call.page);
    if (call.name == "echo") {
      reply.answer(call.args);
    } else if (call.name == "current_address") {
      reply.answer(nullptr);
    } else if (call.name == "later") {
      std::thread([reply] { reply.refuse(Json{{"origin", nullptr}, {"reason", "empty"}}); }).detach();
    } else if (call.name == "connect") {
      reply.refuse(std::string("plain text"));
    } else {
      return shell::Dispatch::Unknown;
    }
    return shell::Dispatch::Taken;
  };
  hooks.ready = [&]() -> support::Status<shell::Error> { return app->create_window(main); };
  hooks.exit_notice = [&] { ++notices; };

  int status = 0;
  {
    Watchdog watchdog(app, time_limit);
    status = app->run(hooks);
  }
  EXPECT_EQ(status, 0) << "the steps did not finish in time";
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(errors.empty()) << errors.front();

  // The app's own page: served, styled, its script allowed by the policy's hash, inline scripts
  // refused, the bridge open to it but never to a facility command.
  const Json* own = find(reports, "larkmoor://localhost/index.html");
  ASSERT_NE(own, nullptr) << "no report from the app's page";
  // The web view hands the arguments over in an order of its own; the answer keeps theirs.
  ASSERT_TRUE((*own)["echo"].contains("ok")) << (*own)["echo"];
  EXPECT_EQ(nlohmann::json::parse((*own)["echo"]["ok"].get<std::string>()), (nlohmann::json{{"x", 1}, {"text", "grüße"}}));
  EXPECT_EQ((*own)["later"], (Json{{"err", R"({"origin":null,"reason":"empty"})"}}));
  EXPECT_EQ((*own)["connect"], (Json{{"err", "plain text"}}));
  EXPECT_EQ((*own)["unknown"], (Json{{"err", "command nope not found"}}));
  EXPECT_EQ((*own)["plugin"], (Json{{"err", "Command plugin:updater|check not allowed by ACL"}}));
  EXPECT_EQ((*own)["confirm"], (Json{{"err", "Command plugin:dialog|message not allowed by ACL"}}));
  EXPECT_EQ((*own)["alert"], "undefined");
  EXPECT_EQ((*own)["inline"], false);
  EXPECT_EQ((*own)["violations"], (Json{"script-src-elem https://cdn.example/x.js", "script-src-elem inline",
                                        "style-src-elem https://cdn.example/x.css"}));
  EXPECT_EQ((*own)["connectShown"], true);
  EXPECT_EQ((*own)["lang"], "en");
  EXPECT_EQ((*own)["display"], "grid");
  EXPECT_EQ((*own)["markLoaded"], true);

  // New windows are never made: the hook hears of them and the page gets none.
  EXPECT_EQ((*own)["opened"], true);
  EXPECT_EQ(new_windows, (std::vector<std::string>{"larkmoor://localhost/opened", "larkmoor://localhost/linked",
                                                   org.url + "opened", org.url + "linked"}));

  // Downloads go where the hook says, or nowhere.
  EXPECT_EQ(downloads, (std::vector<std::string>{"requested " + org.url + "refused.pdf report.pdf",
                                                 "requested " + org.url + "kept.pdf report.pdf",
                                                 "finished " + org.url + "kept.pdf chosen.pdf ok"}));
  EXPECT_TRUE(std::filesystem::exists(data_folder / "downloads" / "chosen.pdf"));
  EXPECT_FALSE(std::filesystem::exists(data_folder / "downloads" / "report.pdf"));

  // The initialisation script runs in the main frame only.
  EXPECT_TRUE(frame_reports.empty()) << frame_reports.front().dump();

  // The organization's page: every command refused before the table, with the same texts.
  const Json* foreign = find(reports, org.url);
  ASSERT_NE(foreign, nullptr) << "no report from the organization's page";
  EXPECT_EQ((*foreign)["violations"], Json::array()) << "the policy belongs to the app's own pages only";
  EXPECT_EQ((*foreign)["echo"], (Json{{"err", "Command echo not allowed by ACL"}}));
  EXPECT_EQ((*foreign)["connect"], (Json{{"err", "Command connect not allowed by ACL"}}));
  EXPECT_EQ((*foreign)["plugin"], (Json{{"err", "Command plugin:updater|check not allowed by ACL"}}));
  EXPECT_EQ((*foreign)["confirm"], (Json{{"err", "Command plugin:dialog|message not allowed by ACL"}}));
  for (const auto& call : calls) EXPECT_TRUE(call.find(org.url) == std::string::npos) << call;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "current_address larkmoor://localhost/index.html?view=connect"), calls.end());

  // Page-load events, with the committed address; the caught report navigations never load.
  EXPECT_NE(std::find(loads.begin(), loads.end(), "main Started larkmoor://localhost/index.html?view=connect"), loads.end());
  EXPECT_NE(std::find(loads.begin(), loads.end(), "main Finished larkmoor://localhost/index.html?view=connect"), loads.end());
  EXPECT_NE(std::find(loads.begin(), loads.end(), "main Started " + org.url), loads.end());
  for (const auto& load : loads) EXPECT_EQ(load.find("/report?"), std::string::npos) << load;

  // Cookies the organization set: one with an expiry, one for the session only.
  auto named = [](const std::vector<shell::Cookie>& list, const std::string& name) -> const shell::Cookie* {
    for (const auto& c : list) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  const auto* kept = named(listed_after_load, "kept");
  const auto* session = named(listed_after_load, "sess");
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(kept->expires.has_value());
  EXPECT_FALSE(session->expires.has_value());
  EXPECT_TRUE(session->http_only);
  const auto* given = named(listed_after_set, "given");
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->value, "t");
  EXPECT_FALSE(given->expires.has_value()) << "a cookie the app sets is held in memory only";
  EXPECT_TRUE(std::filesystem::exists(data_folder / "cookies.sqlite"));

  // A second shell on the same data folder finds only the cookie with an expiry.
  app.reset();
  auto again = shell::create_gtk_shell({.config = *config, .data_folder = data_folder});
  ASSERT_TRUE(again.has_value()) << again.error();
  std::shared_ptr<shell::Shell> second = *again;
  std::vector<std::string> names;
  std::vector<std::string> after_delete;
  shell::RunHooks next;
  next.ready = [&]() -> support::Status<shell::Error> {
    if (auto made_window = second->create_window({.label = "main", .url = "about:blank", .title = "Larkmoor"}); !made_window) {
      return made_window;
    }
    second->cookies("main", org.url, [&](auto listed) {
      if (listed) {
        for (const auto& c : *listed) names.push_back(c.name);
      }
      second->delete_cookie("main", {.name = "kept", .domain = "127.0.0.1", .path = "/"}, [&](auto) {
        second->cookies("main", org.url, [&](auto rest) {
          if (rest) {
            for (const auto& c : *rest) after_delete.push_back(c.name);
          }
          second->exit(0);
        });
      });
    });
    return support::Ok{};
  };
  {
    Watchdog watchdog(second, time_limit);
    EXPECT_EQ(second->run(next), 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(after_delete.empty());
  second.reset();
}

// Runs in the main frame of the organization's "/cookies" page and reports what it shows: the
// Cookie header the organization received.
constexpr const char* cookies_report_script = R"JS(window.addEventListener("load", () => {
  if (location.pathname !== "/cookies") return;
  location.href = "larkmoor://localhost/report?" + encodeURIComponent(document.documentElement.textContent);
});)JS";

std::vector<std::string> sorted_names(const std::vector<shell::Cookie>& cookies) {
  std::vector<std::string> names;
  for (const auto& c : cookies) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  return names;
}

// The shell's callers write an IPv6 host in brackets, as a URL does; WebKit keeps and matches it
// bare. A cookie set for "[::1]" must be sent there, and one the organization set must be listed
// and removable under the same name.
TEST(GtkShell, CookiesOfAnIPv6Host) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value());
  OrgPage org("::1");
  ASSERT_FALSE(org.url.empty()) << "the organization fixture did not start on ::1";
  testing_support::TempFolder scratch;
  auto made = shell::create_gtk_shell({.config = *config, .data_folder = scratch.path()});
  ASSERT_TRUE(made.has_value()) << made.error();
  std::shared_ptr<shell::Shell> app = *made;

  bool started = false;
  std::vector<shell::Cookie> listed;
  std::vector<shell::Cookie> after_delete;
  std::vector<std::string> deletions;
  std::optional<std::string> sent;
  std::vector<std::string> errors;
  auto fail = [&](auto result) {
    if (!result) errors.push_back(result.error());
  };

  shell::WindowOptions main{.label = "main", .url = org.url, .title = "Larkmoor", .init_script = cookies_report_script};
  main.handlers.page_load = [&](const std::string&, const std::string& url, shell::LoadEvent event) {
    if (event != shell::LoadEvent::Finished || url != org.url || started) return;
    started = true;
    app->set_cookie("main", {.name = "given", .value = "v6", .domain = "[::1]", .path = "/"}, [&](auto set) {
      fail(set);
      app->cookies("main", org.url, [&](auto first) {
        fail(first);
        if (first) listed = *first;
        const shell::Cookie kept{.name = "kept", .domain = "[::1]", .path = "/"};
        app->delete_cookie("main", kept, [&, kept](auto once) {
          deletions.push_back(once ? "removed" : "refused");
          app->delete_cookie("main", kept, [&](auto twice) {
            deletions.push_back(twice ? "removed" : "refused");
            app->cookies("main", org.url, [&](auto rest) {
              fail(rest);
              if (rest) after_delete = *rest;
              EXPECT_TRUE(app->navigate("main", org.url + "cookies").has_value());
            });
          });
        });
      });
    });
  };
  main.handlers.navigation = [&](const std::string& url) {
    constexpr std::string_view report = "larkmoor://localhost/report?";
    if (!url.starts_with(report)) return shell::Navigation::Go;
    sent = decode_component(std::string_view(url).substr(report.size()));
    app->exit(0);
    return shell::Navigation::Stop;
  };
  shell::RunHooks hooks;
  hooks.ready = [&]() -> support::Status<shell::Error> { return app->create_window(main); };
  {
    Watchdog watchdog(app, time_limit);
    EXPECT_EQ(app->run(hooks), 0) << "the steps did not finish in time";
  }
  EXPECT_TRUE(errors.empty()) << errors.front();

  EXPECT_EQ(sorted_names(listed), (std::vector<std::string>{"given", "kept", "sess"}));
  for (const auto& c : listed) EXPECT_EQ(c.domain, "[::1]") << c.name;
  EXPECT_EQ(deletions, (std::vector<std::string>{"removed", "refused"})) << "a removal that found nothing is no success";
  EXPECT_EQ(sorted_names(after_delete), (std::vector<std::string>{"given", "sess"}));
  ASSERT_TRUE(sent.has_value());
  EXPECT_NE(sent->find("given=v6"), std::string::npos) << *sent;
  EXPECT_NE(sent->find("sess=1"), std::string::npos) << *sent;
  EXPECT_EQ(sent->find("kept="), std::string::npos) << *sent;
}

// Runs in the main frame of an address of the app's scheme that is no page: reads the answer, calls
// the bridge itself, and has frames of the organization call it, one of them sandboxed (an opaque
// origin), each reporting to this page what it got back.
std::string not_found_probe(const std::string& org_url) {
  return R"JS((function () {
  if (!location.href.startsWith("larkmoor://localhost/nope")) return;
  const org = )JS" + Json(org_url).dump() + R"JS(;
  const ipc = (cmd, args) => window.webkit.messageHandlers.ipc.postMessage({ cmd: cmd, args: args });
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e && e.message }));
  const report = (r) => { location.href = "larkmoor://localhost/report?" + encodeURIComponent(JSON.stringify(r)); };
  const framed = (sandboxed) => new Promise((done) => {
    const frame = document.createElement("iframe");
    if (sandboxed) frame.setAttribute("sandbox", "allow-scripts");
    frame.src = org + "caller";
    const heard = (event) => {
      if (event.source !== frame.contentWindow) return;
      window.removeEventListener("message", heard);
      done(JSON.parse(event.data));
    };
    window.addEventListener("message", heard);
    document.documentElement.appendChild(frame);
  });
  window.addEventListener("load", async () => {
    const shown = document.documentElement.textContent;
    let status = null;
    let body = null;
    try {
      const answer = await fetch(location.href);
      status = answer.status;
      body = await answer.text();
    } catch (e) {
      body = String(e);
    }
    report({
      page: location.href,
      shown: shown,
      status: status,
      body: body,
      origin: self.origin,
      own: await settle(ipc("echo", { from: "page" })),
      frame: await framed(false),
      sandboxed: await framed(true),
    });
  });
})();)JS";
}

// The bridge judges the document that calls, not the address in the main frame: a frame of
// another origin inside a page of the app's scheme is refused, and so is a sandboxed one. An
// address of the scheme that is no page answers 404 with a fixed body, never WebKit's error page.
TEST(GtkShell, JudgesEachCallByTheCallingDocument) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value());
  OrgPage org;
  ASSERT_FALSE(org.url.empty()) << "the organization fixture did not start";
  testing_support::TempFolder scratch;
  auto made = shell::create_gtk_shell({.config = *config, .data_folder = scratch.path()});
  ASSERT_TRUE(made.has_value()) << made.error();
  std::shared_ptr<shell::Shell> app = *made;

  std::optional<Json> probe;
  std::vector<std::string> calls;
  shell::WindowOptions main{.label = "main", .url = "nope/deeper?x=1", .title = "Larkmoor",
                            .init_script = not_found_probe(org.url)};
  main.handlers.navigation = [&](const std::string& url) {
    constexpr std::string_view report = "larkmoor://localhost/report?";
    if (!url.starts_with(report)) return shell::Navigation::Go;
    probe = Json::parse(decode_component(std::string_view(url).substr(report.size())), nullptr, false);
    app->exit(0);
    return shell::Navigation::Stop;
  };
  shell::RunHooks hooks;
  hooks.commands = [&](shell::Call call, shell::Reply reply) {
    calls.push_back(call.name + " " + call.page);
    if (call.name != "echo") return shell::Dispatch::Unknown;
    reply.answer(call.args);
    return shell::Dispatch::Taken;
  };
  hooks.ready = [&]() -> support::Status<shell::Error> { return app->create_window(main); };
  {
    Watchdog watchdog(app, time_limit);
    EXPECT_EQ(app->run(hooks), 0) << "the steps did not finish in time";
  }
  ASSERT_TRUE(probe.has_value());
  ASSERT_TRUE(probe->is_object()) << "the report did not parse";
  const Json& r = *probe;
  EXPECT_EQ(r["page"], "larkmoor://localhost/nope/deeper?x=1");
  EXPECT_EQ(r["status"], 404);
  EXPECT_EQ(r["body"], "Not Found\n");
  EXPECT_EQ(r["shown"], "Not Found\n") << "the window shows the answer, not an error page of its own";
  EXPECT_EQ(r["origin"], "larkmoor://localhost");
  EXPECT_EQ(r["own"], (Json{{"ok", R"({"from":"page"})"}}));
  EXPECT_EQ(r["frame"], (Json{{"origin", org.url.substr(0, org.url.size() - 1)},
                              {"outcome", {{"err", "Command echo not allowed by ACL"}}}}));
  EXPECT_EQ(r["sandboxed"], (Json{{"origin", "null"}, {"outcome", {{"err", "Command echo not allowed by ACL"}}}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"echo larkmoor://localhost/nope/deeper?x=1"}));
}

std::string encode_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Ends every web process of this test program with SIGKILL, as a crash would; answers how many.
int kill_web_processes() {
  int killed = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    int parent = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == getpid() && comm.starts_with("WebKitWebProces")) {
      if (kill(std::stoi(name), SIGKILL) == 0) ++killed;
    }
  }
  return killed;
}

// The main frame's policy belongs to the main frame. A frame of another site inside the
// organization's page sends itself to the organization's held address, asks for five mailto:
// addresses and frames a page of the app's own: the frame loads the held address (an embedded page
// keeps working), nothing reaches the main_frame hook, and the app's page neither loads there nor
// calls a command. The main frame sent to the same kind of addresses does not load them (no request
// leaves for the held one) and its hook hears of each. A redirect the engine refuses to show is a
// failed load of the main frame, and a web process that ends is reported with the window's address.
TEST(GtkShell, TheMainFramesPolicyIsTheMainFramesAlone) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value());
  OrgPage org;
  OrgPage other;
  ASSERT_FALSE(org.url.empty() || other.url.empty()) << "the fixtures did not start";
  testing_support::TempFolder scratch;
  auto made = shell::create_gtk_shell({.config = *config, .data_folder = scratch.path()});
  ASSERT_TRUE(made.has_value()) << made.error();
  std::shared_ptr<shell::Shell> app = *made;

  const std::string framer = other.url + "framer?org=" + encode_component(org.url);
  const std::string held_main = org.url + "held?main";
  const std::string mail_main = "mailto:main@example.test";
  std::vector<std::string> asked;
  std::vector<std::string> main_frames;
  std::vector<std::string> failed;
  std::vector<std::string> ended;
  std::vector<std::string> calls;
  std::vector<std::string> trail;  // what the test did, for a failure's message
  int killed = 0;

  shell::WindowOptions main{.label = "main", .url = org.url + "host?frame=" + encode_component(framer), .title = "Larkmoor"};
  main.handlers.navigation = [&](const std::string& url) {
    asked.push_back(url);
    if (url.starts_with("mailto:")) return shell::Navigation::MainFrame;
    if (url.starts_with(org.url + "held")) return shell::Navigation::MainFrame;
    return shell::Navigation::Go;
  };
  main.handlers.main_frame = [&](const std::string& url) { main_frames.push_back(url); };
  main.handlers.page_load = [&](const std::string&, const std::string& url, shell::LoadEvent event) {
    if (event == shell::LoadEvent::Failed) failed.push_back(url);
  };
  main.handlers.process_ended = [&](const std::string& url) {
    ended.push_back(url);
    app->exit(0);
  };
  shell::RunHooks hooks;
  hooks.commands = [&](shell::Call call, shell::Reply) {
    calls.push_back(call.name + " " + call.page);
    return shell::Dispatch::Unknown;
  };
  hooks.ready = [&]() -> support::Status<shell::Error> { return app->create_window(main); };

  // The steps, each once the one before has shown its effect.
  int step = 0;
  auto since = std::chrono::steady_clock::now();
  auto next = [&](std::string what) {
    trail.push_back(std::move(what));
    ++step;
    since = std::chrono::steady_clock::now();
  };
  auto has = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  std::function<bool()> tick = [&] {
    const auto waited = std::chrono::steady_clock::now() - since;
    switch (step) {
      case 0:
        // The frame has sent itself to the held address; give the mailto: frames and the app's
        // page time to have done anything they would do.
        if (org.requested("GET /held?from=ad iframe") && waited > 1s) {
          EXPECT_TRUE(app->navigate("main", org.url + "go?to=" + encode_component(held_main)).has_value());
          next("main frame to the held address");
        }
        break;
      case 1:
        if (has(main_frames, held_main)) {
          EXPECT_TRUE(app->navigate("main", org.url + "go?to=" + encode_component(mail_main)).has_value());
          next("main frame to mailto:");
        }
        break;
      case 2:
        if (has(main_frames, mail_main)) {
          EXPECT_TRUE(app->navigate("main", other.url + "redirect?to=" + encode_component("data:text/html,redirected")).has_value());
          next("main frame redirected to data:");
        }
        break;
      case 3:
        if (!failed.empty()) {
          killed = kill_web_processes();
          next("web process killed");
        }
        break;
      default:
        break;
    }
    return true;
  };
  EXPECT_EQ(run_ticking(app, hooks, tick), 0) << "stopped after: " << (trail.empty() ? "nothing" : trail.back());
  std::string seen;
  for (const auto& r : org.requests()) seen += r + "\n";

  // The frame: its own navigations went ahead or failed quietly; none reached the main frame's hook.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(has(asked, "mailto:ad" + std::to_string(i) + "@example.test")) << i;
  EXPECT_TRUE(has(asked, "larkmoor://localhost/index.html?view=folders"));
  EXPECT_TRUE(org.requested("GET /held?from=ad iframe")) << seen;
  EXPECT_TRUE(calls.empty()) << "the app's page ran inside another page's frame: " << calls.front();

  // The main frame: neither address loaded, no request left for the held one, and its hook heard
  // of both, in order, and of nothing else.
  EXPECT_EQ(main_frames, (std::vector<std::string>{held_main, mail_main}));
  EXPECT_FALSE(org.requested("GET /held?main document")) << seen;
  EXPECT_FALSE(org.requested("GET /held?main iframe")) << seen;

  // The refused redirect is the main frame's failed load; the killed process is reported with the
  // window's address.
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.front(), "data:text/html,redirected");
  EXPECT_GE(killed, 1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended.front().empty());
}

// Whose requests for a new window a window hears of. A page of another site, framed by the
// organization's page, asks for new windows in each way there is (window.open, a link and a form
// with a target of their own), and so does a frame it makes itself and the same page in a frame
// that the organization's page sandboxed with popups allowed. A window that answers its main frame
// alone hears none of them, and then hears each of the main frame's own; a window that answers
// every frame hears the frames' as well.
TEST(GtkShell, OnlyTheMainFramesNewWindowsReachAWindowThatAnswersItAlone) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value());
  OrgPage org;
  OrgPage other;
  ASSERT_FALSE(org.url.empty() || other.url.empty()) << "the fixtures did not start";
  testing_support::TempFolder scratch;
  auto made = shell::create_gtk_shell({.config = *config, .data_folder = scratch.path()});
  ASSERT_TRUE(made.has_value()) << made.error();
  std::shared_ptr<shell::Shell> app = *made;

  const auto opener = [&](const std::string& name) { return other.url + "opener?n=" + name; };
  const auto host = [&](const std::string& frame, const std::string& popups) {
    return org.url + "host?frame=" + encode_component(frame) + "&popups=" + encode_component(popups);
  };
  const auto asked = [](const std::string& at, const std::string& name) {
    return std::vector<std::string>{at + "opened?by=" + name + "-open", at + "opened?by=" + name + "-link",
                                    at + "opened?by=" + name + "-form"};
  };
  std::map<std::string, std::vector<std::string>> heard;
  auto window = [&](const std::string& label, shell::NewWindows whose, std::string url) {
    shell::WindowOptions options{.label = label, .url = std::move(url), .title = label};
    options.new_windows = whose;
    options.handlers.new_window = [&heard, label](const std::string& u) { heard[label].push_back(u); };
    return options;
  };
  shell::RunHooks hooks;
  hooks.ready = [&]() -> support::Status<shell::Error> {
    if (auto made_main = app->create_window(window("main", shell::NewWindows::MainFrame, host(opener("plain"), opener("given"))));
        !made_main) {
      return made_main;
    }
    return app->create_window(window("any", shell::NewWindows::AnyFrame, host(opener("any"), opener("any-given"))));
  };
  auto holds = [&](const std::string& label, const std::vector<std::string>& wanted) {
    const auto& list = heard[label];
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](const std::string& w) { return std::find(list.begin(), list.end(), w) != list.end(); });
  };

  // What the frames of the window that answers every frame ask for: those of its frame, of the
  // frame inside it and of the frame sandboxed with popups, with the frame inside that.
  std::vector<std::string> any;
  for (const char* name : {"any", "any-inner", "any-given", "any-given-inner"}) {
    for (auto& u : asked(other.url, name)) any.push_back(std::move(u));
  }

  int step = 0;
  auto since = std::chrono::steady_clock::now();
  std::function<bool()> tick = [&] {
    switch (step) {
      case 0: {
        // Every framed page has loaded, and the window that answers every frame heard them ask.
        bool loaded = true;
        for (const char* name : {"plain", "plain-inner", "given", "given-inner"}) {
          loaded = loaded && other.requested("GET /opener?n=" + std::string(name) + " iframe");
        }
        if (loaded && holds("any", any)) {
          since = std::chrono::steady_clock::now();
          step = 1;
        }
        break;
      }
      case 1:
        // What the main window's frames would set off has had time to arrive.
        if (std::chrono::steady_clock::now() - since > 1s) {
          EXPECT_TRUE(app->navigate("main", org.url + "opener?n=main").has_value());
          step = 2;
        }
        break;
      case 2:
        if (holds("main", asked(org.url, "main"))) app->exit(0);
        break;
      default:
        break;
    }
    return true;
  };
  EXPECT_EQ(run_ticking(app, hooks, tick), 0) << "stopped at step " << step;

  auto sorted = [](std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
  };
  // The main window: its main frame's three requests, once each; its frames' none, not even those
  // of the frame its page let open popups, nor the main frame's own frame's.
  EXPECT_EQ(sorted(heard["main"]), sorted(asked(org.url, "main")));
  // The other window heard its frames'.
  EXPECT_TRUE(holds("any", any)) << "the frames of a window that answers every frame were not heard";
}

TEST(GtkShell, WindowsByLabelAndAFatalReadyHook) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value());
  testing_support::TempFolder scratch;
  auto made = shell::create_gtk_shell({.config = *config, .data_folder = scratch.path()});
  ASSERT_TRUE(made.has_value()) << made.error();
  std::shared_ptr<shell::Shell> app = *made;
  std::vector<std::string> seen;
  shell::RunHooks hooks;
  hooks.ready = [&]() -> support::Status<shell::Error> {
    EXPECT_TRUE(app->create_window({.label = "main", .url = "index.html", .title = "Larkmoor"}).has_value());
    EXPECT_FALSE(app->create_window({.label = "main", .url = "index.html"}).has_value());
    EXPECT_TRUE(app->has_window("main"));
    // Every window shows the app's icon: the default icon, 32x32 with alpha, as the program names it.
    GList* icons = gtk_window_get_default_icon_list();
    EXPECT_EQ(g_list_length(icons), 1u);
    if (icons != nullptr) {
      auto* icon = static_cast<GdkPixbuf*>(icons->data);
      EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
      EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
      EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    }
    g_list_free(icons);
    EXPECT_STREQ(g_get_prgname(), "com.larkmoor.desktop");
    EXPECT_FALSE(app->navigate("agent", "https://example.com/").has_value());
    EXPECT_TRUE(app->unminimize("main").has_value());
    EXPECT_TRUE(app->focus("main").has_value());
    EXPECT_TRUE(app->set_menu(app->default_menu()).has_value());
    app->cookies("agent", "https://example.com/", [&](auto r) { seen.push_back(r ? "listed" : r.error()); });
    return support::Err(shell::Error("the menu cannot be built"));
  };
  int notices = 0;
  hooks.exit_notice = [&] { ++notices; };
  Watchdog watchdog(app, time_limit);
  EXPECT_EQ(app->run(hooks), 1);
  EXPECT_EQ(notices, 0) << "a failed start-up ends without the exit notice";
}

}  // namespace
