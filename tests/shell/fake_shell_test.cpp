/*
 * Exercises FakeShell, which holds windows, cookies, dialogs, menus, managed state and exit
 * requests in memory and lets a test fire the events a web view would raise. Commands pass the
 * same command boundary as the shell before the hooks' command table sees them, and answers come
 * back through shell::Reply, possibly from another thread. Window handlers given at creation run
 * only when a test calls a fire_ method, and their return values decide whether a navigation goes
 * ahead. The cookie tests rely on a store that matches domain, path, the secure flag and expiry
 * against a URL.
 */
#include "shell/fake_shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using shell::Cookie;
using shell::FakeShell;

// A page on the app's own origin, which the boundary admits; the query string does not affect
// admission.
const std::string own_page = "larkmoor://localhost/index.html?view=connect";

// A label can be created only once per fake. Cookie calls need an existing window label, so the
// cookie tests call this first.
void add_main(FakeShell& fake) {
  EXPECT_TRUE(fake.create_window({.label = "main", .url = "index.html", .title = "Larkmoor"}).has_value());
}

TEST(FakeShell, CommandsPassTheBoundaryBeforeTheTable) {
  FakeShell fake;
  std::vector<std::string> reached;
  // Returning Unknown for an unhandled name makes the fake answer "not found"; returning Taken
  // means the hook now owns the Reply.
  fake.set_hooks({.commands = [&](shell::Call call, shell::Reply reply) {
    reached.push_back(call.name);
    if (call.name != "current_address") return shell::Dispatch::Unknown;
    // Reads "x" from the call's JSON arguments and falls back to 0; here it is 5.
    reply.answer(call.args.value("x", 0));
    return shell::Dispatch::Taken;
  }});

  auto answered = fake.call_now("main", own_page, "current_address", {{"x", 5}});
  ASSERT_TRUE(answered && answered->has_value());
  EXPECT_EQ(**answered, shell::Json(5));

  // Refused at the boundary, so the hook never hears of this call, as the reached list shows at
  // the end.
  auto foreign = fake.call_now("main", "https://acme.example.com/", "current_address");
  ASSERT_TRUE(foreign && !foreign->has_value());
  EXPECT_EQ(std::get<std::string>(foreign->error()), "Command current_address not allowed by ACL");

  // A facility-style name is refused even from the app's own page.
  auto facility = fake.call_now("main", own_page, "plugin:dialog|message");
  ASSERT_TRUE(facility && !facility->has_value());
  EXPECT_EQ(std::get<std::string>(facility->error()), "Command plugin:dialog|message not allowed by ACL");

  auto unknown = fake.call_now("main", own_page, "nope");
  ASSERT_TRUE(unknown && !unknown->has_value());
  EXPECT_EQ(std::get<std::string>(unknown->error()), "command nope not found");

  // Only the two calls that passed the boundary reached the hook; "nope" got there, came back
  // Unknown and was then reported as not found.
  EXPECT_EQ(reached, (std::vector<std::string>{"current_address", "nope"}));
}

TEST(FakeShell, CommandsMayAnswerLaterFromAnotherThread) {
  FakeShell fake;
  std::thread worker;
  fake.set_hooks({.commands = [&](shell::Call, shell::Reply reply) {
    // The Reply is copied into the worker, so the answer arrives after the hook has already
    // returned Taken.
    worker = std::thread([reply] { reply.answer(nullptr); });
    return shell::Dispatch::Taken;
  }});
  std::promise<shell::Answer> promise;
  fake.call("main", own_page, "connect", {{"address", "acme"}}, [&](shell::Answer a) { promise.set_value(std::move(a)); });
  auto future = promise.get_future();
  // The five-second limit keeps a lost answer from hanging the test.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // The thread must be joined before the std::thread goes out of scope; destroying a joinable
  // thread calls std::terminate.
  worker.join();
  auto answer = future.get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());
}

TEST(FakeShell, WindowsByLabel) {
  FakeShell fake;
  add_main(fake);
  // Creating a second window with an existing label is refused.
  EXPECT_FALSE(fake.create_window({.label = "main"}).has_value());
  EXPECT_TRUE(fake.has_window("main"));
  EXPECT_FALSE(fake.has_window("agent"));
  // Navigating or focusing an unknown label fails.
  EXPECT_FALSE(fake.navigate("agent", "https://x.example/").has_value());
  EXPECT_FALSE(fake.focus("agent").has_value());

  // Relative addresses are resolved on the app origin before being recorded, as the navigations
  // list below shows.
  ASSERT_TRUE(fake.navigate("main", "index.html?view=folders").has_value());
  ASSERT_TRUE(fake.navigate("main", "https://acme.example.com/").has_value());
  // After fail_navigation, every later navigation fails with this text and is neither recorded nor
  // applied, so url stays at the last one that succeeded.
  fake.fail_navigation("the web view is gone");
  auto refused = fake.navigate("main", "https://other.example/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the web view is gone");

  auto window = fake.window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->navigations,
            (std::vector<std::string>{"larkmoor://localhost/index.html?view=folders", "https://acme.example.com/"}));
  EXPECT_EQ(window->url, "https://acme.example.com/");

  fake.minimize("main");
  ASSERT_TRUE(fake.unminimize("main").has_value());
  ASSERT_TRUE(fake.focus("main").has_value());
  window = fake.window("main");
  EXPECT_FALSE(window->minimized);
  // The unminimized and focused fields count successful calls; the earlier minimize is undone.
  EXPECT_EQ(window->unminimized, 1);
  EXPECT_EQ(window->focused, 1);

  fake.close_window("main");
  EXPECT_FALSE(fake.has_window("main"));
}

TEST(FakeShell, HooksRunWhenTheTestFiresThem) {
  FakeShell fake;
  std::vector<std::string> seen;
  shell::WindowOptions options{.label = "main", .url = "index.html"};
  options.handlers.navigation = [&](const std::string& url) {
    seen.push_back("nav " + url);
    if (url.starts_with("https:")) return url.ends_with("/held") ? shell::Navigation::MainFrame : shell::Navigation::Go;
    return url.starts_with("mailto:") ? shell::Navigation::MainFrame : shell::Navigation::Stop;
  };
  options.handlers.main_frame = [&](const std::string& url) { seen.push_back("main frame " + url); };
  options.handlers.process_ended = [&](const std::string& url) { seen.push_back("ended " + url); };
  options.handlers.new_window = [&](const std::string& url) { seen.push_back("new " + url); };
  options.handlers.page_load = [&](const std::string& label, const std::string& url, shell::LoadEvent e) {
    seen.push_back(label + " " + std::string(shell::to_string(e)) + " " + url);
  };
  // The handler may rewrite the requested destination through the event reference; returning true
  // accepts the download.
  options.handlers.download = [&](shell::DownloadEvent& e) {
    if (auto* r = std::get_if<shell::DownloadRequested>(&e)) r->destination = "/tmp/x";
    return true;
  };
  ASSERT_TRUE(fake.create_window(std::move(options)).has_value());
  // fire_navigation returns whether the main frame went ahead, so only a Go answer gives true.
  EXPECT_TRUE(fake.fire_navigation("main", "https://a.example/"));
  EXPECT_FALSE(fake.fire_navigation("main", "ftp://a.example/"));
  // Firing a new window or a page load does not consult the navigation handler; seen has no "nav"
  // entry for either.
  fake.fire_new_window("main", "https://b.example/");
  fake.fire_page_load("main", "https://a.example/", shell::LoadEvent::Finished);
  shell::DownloadEvent event = shell::DownloadRequested{"https://a.example/f", "/home/f"};
  // The event is passed by reference, so the handler's new destination is visible afterwards.
  EXPECT_TRUE(fake.fire_download("main", event));
  EXPECT_EQ(std::get<shell::DownloadRequested>(event).destination, "/tmp/x");
  EXPECT_EQ(seen, (std::vector<std::string>{"nav https://a.example/", "nav ftp://a.example/", "new https://b.example/",
                                            "main Finished https://a.example/"}));
  EXPECT_EQ(fake.window("main")->url, "https://a.example/");

  // A MainFrame answer: the main frame keeps its page and its hook acts; a sub-frame loads an
  // http(s) address and nothing else, never a page of the app's own, and runs no other hook.
  seen.clear();
  // Both addresses get a MainFrame answer, so each returns false, runs the main_frame hook and
  // leaves the url unchanged.
  EXPECT_FALSE(fake.fire_navigation("main", "https://a.example/held"));
  EXPECT_FALSE(fake.fire_navigation("main", "mailto:x@a.example"));
  EXPECT_EQ(fake.window("main")->url, "https://a.example/");
  // Worked: "/held" answers MainFrame, yet the sub-frame loads it because it is https; mailto also
  // answers MainFrame but is not http(s), so it is refused.
  EXPECT_TRUE(fake.fire_subframe_navigation("main", "https://a.example/held"));
  EXPECT_FALSE(fake.fire_subframe_navigation("main", "mailto:x@a.example"));
  EXPECT_TRUE(fake.fire_subframe_navigation("main", "https://a.example/other"));
  EXPECT_FALSE(fake.fire_subframe_navigation("main", "ftp://a.example/"));
  EXPECT_FALSE(fake.fire_subframe_navigation("main", "larkmoor://localhost/index.html"));
  // The process_ended hook receives the window's current url, here the last page the main frame
  // loaded.
  fake.fire_process_ended("main");
  EXPECT_EQ(seen, (std::vector<std::string>{"nav https://a.example/held", "main frame https://a.example/held",
                                            "nav mailto:x@a.example", "main frame mailto:x@a.example",
                                            "nav https://a.example/held", "nav mailto:x@a.example",
                                            "nav https://a.example/other", "nav ftp://a.example/",
                                            "nav larkmoor://localhost/index.html", "ended https://a.example/"}));

  // A sub-frame's request for a new window: heard by a window that answers every frame, never by
  // one that answers its main frame alone (which still hears its main frame's).
  seen.clear();
  shell::WindowOptions top{.label = "top", .url = "index.html"};
  // MainFrame limits this window's new_window hook to requests from its main frame.
  top.new_windows = shell::NewWindows::MainFrame;
  top.handlers.new_window = [&](const std::string& url) { seen.push_back("top new " + url); };
  ASSERT_TRUE(fake.create_window(std::move(top)).has_value());
  // "main" kept the default and hears sub-frame requests; the return value says whether a hook
  // heard the request.
  EXPECT_TRUE(fake.fire_subframe_new_window("main", "https://c.example/"));
  EXPECT_FALSE(fake.fire_subframe_new_window("top", "https://c.example/"));
  fake.fire_new_window("top", "https://d.example/");
  // An unknown label returns false rather than failing loudly.
  EXPECT_FALSE(fake.fire_subframe_new_window("gone", "https://c.example/"));
  EXPECT_EQ(seen, (std::vector<std::string>{"new https://c.example/", "top new https://d.example/"}));
}

// Collects cookie names in the order the store lists them. out is read right after cookies
// returns, which works because the fake runs the callback before returning.
std::vector<std::string> names(FakeShell& fake, const std::string& url) {
  std::vector<std::string> out;
  fake.cookies("main", url, [&](auto result) {
    // A failed ASSERT inside the lambda only leaves the lambda, so out stays empty and the
    // caller's comparison fails.
    ASSERT_TRUE(result.has_value()) << result.error();
    for (const auto& c : *result) out.push_back(c.name);
  });
  return out;
}

TEST(FakeShell, CookiesSetAreHeldInMemoryOnly) {
  FakeShell fake;
  add_main(fake);
  // A cookie with both an expiry time and a max-age, so the test can see whether set_cookie keeps
  // either.
  Cookie session{.name = "__Host-lm_session", .value = "t", .domain = "acme.example.com", .path = "/", .secure = true,
                 .http_only = true, .same_site = shell::SameSite::Lax,
                 .expires = std::chrono::system_clock::now() + 24h, .max_age = 86400};
  bool done = false;
  // The callback runs before set_cookie returns, so done is already set at the check.
  fake.set_cookie("main", session, [&](auto status) { done = status.has_value(); });
  EXPECT_TRUE(done);
  auto jar = fake.jar();
  ASSERT_EQ(jar.size(), 1u);
  // set_cookie drops both expiry fields, so the cookie is held only for the session.
  EXPECT_FALSE(jar[0].expires.has_value());
  EXPECT_FALSE(jar[0].max_age.has_value());

  // Setting it again replaces it.
  session.value = "u";
  // An empty callback is allowed; the cookie with the same name, domain and path is overwritten.
  fake.set_cookie("main", session, {});
  ASSERT_EQ(fake.jar().size(), 1u);
  EXPECT_EQ(fake.jar()[0].value, "u");
}

TEST(FakeShell, CookiesListedForAUrl) {
  FakeShell fake;
  add_main(fake);
  auto now = std::chrono::system_clock::now();
  // put_cookie places a cookie straight in the store and, unlike set_cookie, keeps its expiry.
  fake.put_cookie({.name = "host", .value = "1", .domain = "acme.example.com", .path = "/"});
  fake.put_cookie({.name = "domain", .value = "1", .domain = ".example.com", .path = "/"});
  fake.put_cookie({.name = "secure", .value = "1", .domain = "acme.example.com", .path = "/", .secure = true});
  fake.put_cookie({.name = "api", .value = "1", .domain = "acme.example.com", .path = "/api"});
  fake.put_cookie({.name = "kept", .value = "1", .domain = "acme.example.com", .path = "/", .expires = now + 1h});
  fake.put_cookie({.name = "stale", .value = "1", .domain = "acme.example.com", .path = "/", .expires = now - 1h});

  // Worked: at the https root, "api" is left out because /api does not cover /, and "stale" has
  // expired. The ".example.com" cookie matches the subdomain. Names come in insertion order.
  EXPECT_EQ(names(fake, "https://acme.example.com/"), (std::vector<std::string>{"host", "domain", "secure", "kept"}));
  // Over http "secure" drops out. /api/me lies under /api, and the port and query play no part.
  EXPECT_EQ(names(fake, "http://acme.example.com:8080/api/me?x=1"), (std::vector<std::string>{"host", "domain", "api", "kept"}));
  // /apix is not under /api: a path matches only at a segment boundary.
  EXPECT_EQ(names(fake, "https://acme.example.com/apix"), (std::vector<std::string>{"host", "domain", "secure", "kept"}));
  // A host cookie for the subdomain does not match its parent, while ".example.com" matches
  // example.com itself.
  EXPECT_EQ(names(fake, "https://example.com/"), (std::vector<std::string>{"domain"}));
  EXPECT_EQ(names(fake, "https://other.test/"), (std::vector<std::string>{}));

  // A disk cookie keeps its expiry when listed.
  fake.cookies("main", "https://acme.example.com/", [&](auto result) {
    ASSERT_TRUE(result.has_value());
    for (const auto& c : *result) EXPECT_EQ(c.expires.has_value(), c.name == "kept") << c.name;
  });

  // Deletion matches name, domain and path together; the second call names "/" while "api" lives
  // at "/api".
  fake.delete_cookie("main", {.name = "kept", .domain = "acme.example.com", .path = "/"}, {});
  fake.delete_cookie("main", {.name = "api", .domain = "acme.example.com", .path = "/"}, {});  // other path: stays
  EXPECT_EQ(names(fake, "https://acme.example.com/api"), (std::vector<std::string>{"host", "domain", "secure", "api"}));
}

// The store matches an IPv6 host bare, as WebKit does; the shell's callers write it in brackets.
TEST(FakeShell, IPv6HostsAreMatchedBare) {
  FakeShell fake;
  add_main(fake);
  fake.put_cookie({.name = "bracketed", .value = "1", .domain = "[::1]", .path = "/"});  // never matches
  fake.put_cookie({.name = "bare", .value = "1", .domain = "::1", .path = "/"});
  // set_cookie takes the bracketed form the callers write.
  fake.set_cookie("main", {.name = "given", .value = "1", .domain = "[::1]", .path = "/"}, {});

  // Worked: the bracketed put never matches, "bare" and "given" match [::1], and [::2] matches
  // none.
  EXPECT_EQ(names(fake, "http://[::1]:3000/"), (std::vector<std::string>{"bare", "given"}));
  EXPECT_EQ(names(fake, "http://[::2]:3000/"), (std::vector<std::string>{}));
  fake.cookies("main", "http://[::1]:3000/", [&](auto listed) {
    ASSERT_TRUE(listed.has_value());
    // Listing writes every matching domain in brackets, even for the cookie put bare.
    for (const auto& c : *listed) EXPECT_EQ(c.domain, "[::1]") << c.name;
  });

  // Deleting looks the cookie up as the caller wrote it; what the store does not hold is a failure.
  struct Case {
    const char* name;
    const char* domain;
    bool removed;
  } cases[] = {
      {"given", "[::1]", true},
      {"bare", "[::1]", true},
      {"bare", "[::1]", false},
      {"missing", "[::1]", false},
  };
  for (const auto& c : cases) {
    std::optional<bool> removed;
    // removed stays empty if the callback never runs, and an empty optional then fails the
    // comparison with either bool.
    fake.delete_cookie("main", {.name = c.name, .domain = c.domain, .path = "/"}, [&](auto r) { removed = r.has_value(); });
    EXPECT_EQ(removed, c.removed) << c.name;
  }
  // The cases run in order, so the repeat delete of "bare" finds it already gone and fails.
  EXPECT_EQ(names(fake, "http://[::1]:3000/"), (std::vector<std::string>{}));
  // No case names "bracketed", so it is the only cookie left.
  ASSERT_EQ(fake.jar().size(), 1u);
  EXPECT_EQ(fake.jar()[0].name, "bracketed");
}

TEST(FakeShell, CookieFailuresReachTheCaller) {
  FakeShell fake;
  add_main(fake);
  std::optional<std::string> error;
  // An unknown label sends an error to the callback instead of a list.
  fake.cookies("agent", "https://acme.example.com/", [&](auto r) { if (!r) error = r.error(); });
  EXPECT_EQ(error, "no window labelled agent");
  // After fail_cookies, set_cookie reports this text and stores nothing.
  fake.fail_cookies("the cookie store is gone");
  fake.set_cookie("main", {.name = "a"}, [&](auto r) { if (!r) error = r.error(); });
  EXPECT_EQ(error, "the cookie store is gone");
  EXPECT_TRUE(fake.jar().empty());
}

TEST(FakeShell, DialogsAnswerAsScripted) {
  FakeShell fake;
  // Queued answers are used in order. Once the queue is empty, message answers false and
  // pick_folder gives no folder.
  fake.queue_message_answer(true);
  fake.queue_folder(std::filesystem::path("/home/p/work"));
  std::vector<bool> accepted;
  fake.message({.title = "Larkmoor", .text = "one"}, [&](bool a) { accepted.push_back(a); });
  fake.message({.title = "Larkmoor", .text = "two"}, [&](bool a) { accepted.push_back(a); });
  std::vector<std::optional<std::filesystem::path>> folders;
  fake.pick_folder({}, [&](auto f) { folders.push_back(f); });
  fake.pick_folder({}, [&](auto f) { folders.push_back(f); });
  EXPECT_EQ(accepted, (std::vector<bool>{true, false}));
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], std::filesystem::path("/home/p/work"));
  EXPECT_FALSE(folders[1].has_value());
  // Every message shown is recorded with its text, whatever it was answered.
  EXPECT_EQ(fake.messages().size(), 2u);
  EXPECT_EQ(fake.messages()[1].text, "two");
}

TEST(FakeShell, ExitNoticeRunsOnceAndRunReportsTheStatus) {
  FakeShell fake;
  int notices = 0;
  // run calls ready. Both exit requests are recorded in order, but the exit notice fires once and
  // run returns the first status, 0.
  int status = fake.run({.ready = [&]() -> support::Status<shell::Error> {
                           fake.exit(0);
                           fake.exit(3);
                           return support::Ok{};
                         },
                         .exit_notice = [&] { ++notices; }});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(fake.exit_requests(), (std::vector<int>{0, 3}));

  FakeShell failing;
  // A ready that fails makes run return 1 without any exit request.
  EXPECT_EQ(failing.run({.ready = [] { return support::Status<shell::Error>(support::Err(shell::Error("no menu"))); }}), 1);
}

// Empty types used only as keys for managed state.
struct Counter {
  int n = 0;
};
struct Other {};

TEST(FakeShell, ManagedStateIsOneValuePerType) {
  FakeShell fake;
  EXPECT_EQ(fake.state<Counter>(), nullptr);
  auto counter = std::make_shared<Counter>();
  // manage refuses a second value of a type already held and keeps the first.
  EXPECT_TRUE(fake.manage(counter));
  EXPECT_FALSE(fake.manage(std::make_shared<Counter>()));
  // state hands back the same shared_ptr that was managed.
  EXPECT_EQ(fake.state<Counter>(), counter);
  EXPECT_EQ(fake.state<Other>(), nullptr);
}

TEST(FakeShell, MenuHandlerReceivesTheChosenEntry) {
  FakeShell fake;
  auto menu = fake.default_menu();
  // The new entry goes in at index 2 of the first submenu.
  menu.items[0].items.insert(menu.items[0].items.begin() + 2, shell::MenuItem::entry("project-folders", "Project Folders…"));
  ASSERT_TRUE(fake.set_menu(menu).has_value());
  std::vector<std::string> chosen;
  fake.on_menu([&](const std::string& id) { chosen.push_back(id); });
  // choose_menu calls the on_menu handler with the entry's id.
  fake.choose_menu("project-folders");
  EXPECT_EQ(chosen, (std::vector<std::string>{"project-folders"}));
  // menu() returns what set_menu stored, compared by value.
  EXPECT_EQ(fake.menu(), menu);
}

}  // namespace
