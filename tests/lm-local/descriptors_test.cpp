// What the local services leave to other programs: every descriptor they open is close-on-exec,
// so no child inherits one, and once they have ended their listeners refuse connections even
// while a tool the harness started still runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "common/wait.hpp"
#include "lm-local/chrome_fixture.hpp"
#include "common/temp_folder.hpp"
#include "lm_local/local.hpp"
#include "lm_local/sidecar.hpp"
#include "support/http_client.hpp"

namespace lm_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class NoSignIn final : public SignIn {
 public:
  boost::asio::awaitable<std::optional<std::string>> token() override { co_return std::nullopt; }
};

// Waits for the harness's end on the runtime.
boost::asio::awaitable<bool> ended(sidecar::Exited exited) {
  co_await exited.wait();
  co_return true;
}

std::set<int> open_descriptors() {
  std::set<int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) out.insert(std::stoi(entry.path().filename()));
  return out;
}

// Connects to a loopback port or a Unix socket; answers 0 or the errno.
int connect_error(int family, const sockaddr* address, socklen_t size) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int rc = ::connect(fd, address, size);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}
int tcp_connect_error(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect_error(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address);
}
int unix_connect_error(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return connect_error(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

// The services as the app runs them: the HTTP client, the local API, the link socket and a
// harness, all on one runtime that the test can end.
class Services : public ::testing::Test {
 protected:
  void start(const json& behaviour) {
    fs::create_directories(folder / "harness" / "dist");
    fs::create_symlink(fs::path(LARKMOOR_FIXTURES) / "harness.js", folder / "harness" / "dist" / "desktop-main.js");
    testing_support::write_file(folder / "harness" / "behaviour.json", behaviour.dump());

    auto made = support::http::Client::create({});
    ASSERT_TRUE(made);
    client = *made;
    auto built = Local::create(client, std::make_shared<NoSignIn>(), folder / "folders.json");
    ASSERT_TRUE(built);
    local = *built;
    auto listening = Local::listen(local, runtime->executor(), {});
    ASSERT_TRUE(listening);
    api = *listening;
    port = static_cast<std::uint16_t>(std::stoi(api.substr(api.rfind(':') + 1)));
    auto linked = runtime->run(Chrome::listen(local->chrome(), link));
    ASSERT_TRUE(linked) << linked.error().message();

    SidecarConfig config{"node", folder / "harness", folder / "data", support::Url::parse("https://cell.example.test/").value(),
                         support::Url::parse(api).value(), local->token(), {}};
    auto started = runtime->run(Sidecar::start(config, 60s));
    ASSERT_TRUE(started) << started.error().text();
    harness.emplace(std::move(*started));
  }
  json report() const { return json::parse(testing_support::read_file(folder / "harness" / "report.json")); }

  ~Services() override {
    if (harness) {
      auto exited = harness->exited();
      harness.reset();
      runtime->run(ended(exited));
    }
  }

  testing_support::TempFolder folder;
  fs::path link = folder / "chrome.sock";
  std::optional<chrome_test::Runtime> runtime{std::in_place};
  std::shared_ptr<support::http::Client> client;
  std::shared_ptr<Local> local;
  std::string api;
  std::uint16_t port = 0;
  std::optional<Sidecar> harness;
};

TEST_F(Services, EveryDescriptorTheyOpenIsCloseOnExec) {
  const auto before = open_descriptors();
  start(json::object());
  // A connection each way: the HTTP client's to the local API (kept for reuse), and one on the
  // link socket.
  support::http::Request request;
  request.url = api + "v1/nothing";
  auto answered = runtime->run(client->send(request));
  ASSERT_TRUE(answered);
  EXPECT_EQ(unix_connect_error(link), 0);

  std::vector<std::string> inheritable;
  for (int fd : open_descriptors()) {
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;  // closed meanwhile, or as it should be
    std::error_code ec;
    const auto target = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
    // Gone by now: a short-lived descriptor of a library's own (curl's resolver opens a pair for
    // each lookup), which the closing in every child keeps from our children. The services' own
    // listeners and connections stay open here and are judged.
    if (ec) continue;
    inheritable.push_back(std::to_string(fd) + " -> " + target.string());
  }
  EXPECT_EQ(inheritable, std::vector<std::string>{});
}

TEST_F(Services, OnceEndedTheirListenersRefuseConnectionsWhileAToolOfTheHarnessRuns) {
  // The tool leaves the harness's session, as a daemon would, so no kill of the harness reaches it.
  start(json{{"grandchild", {{"detached", true}}}});
  const pid_t tool = report().at("grandchild").get<pid_t>();
  EXPECT_EQ(tcp_connect_error(port), 0);

  // The end of the app: the harness released, the runtime gone and every listener with it.
  auto exited = harness->exited();
  harness.reset();
  runtime->run(ended(exited));
  runtime.reset();
  EXPECT_TRUE(alive(tool)) << "the tool should have outlived the app here";
  EXPECT_EQ(tcp_connect_error(port), ECONNREFUSED);
  EXPECT_EQ(unix_connect_error(link), ECONNREFUSED);
  ::kill(tool, SIGKILL);
}

}  // namespace
}  // namespace lm_local
