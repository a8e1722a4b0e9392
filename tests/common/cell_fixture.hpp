/*
 * Forks a python3 child whose standard input and output are pipes, learns the child's port from
 * the first line it prints, then drives it over loopback HTTP. Each of override, add_session,
 * refuse and requests posts JSON (or nothing) through control, which opens a fresh connection per
 * call and returns only the body. The object owns the child and the write end of its input pipe
 * until destruction, so copying is deleted.
 */
#pragma once
// Starts tests/fixtures/cell.py as a child process for one test and talks to its control paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/write_all.hpp"

namespace testing_support {

class CellFixture {
 public:
  explicit CellFixture(bool https_names = false) {
    int in[2], out[2];
    // O_CLOEXEC drops the child's copies of all pipe ends at exec; dup2 onto 0 and 1 makes
    // descriptors without that flag, so only those reach python3.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::string script = std::string(LARKMOOR_FIXTURES) + "/cell.py";
      if (https_names) {
        ::execlp("python3", "python3", script.c_str(), "--https-names", nullptr);
      } else {
        ::execlp("python3", "python3", script.c_str(), nullptr);
      }
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* lines = ::fdopen(out[0], "r");
    char line[128] = {};
    // A first line "listening on 8123" sets port_ to 8123; if the child ends first (exec failed,
    // _exit 127), fgets meets end of file and the constructor throws.
    if (!lines || !std::fgets(line, sizeof line, lines) || std::sscanf(line, "listening on %hu", &port_) != 1) {
      throw std::runtime_error("the cell fixture did not start");
    }
    // This also closes out[0]; nothing past the port line is ever read.
    std::fclose(lines);
  }
  ~CellFixture() {
    ::close(stdin_);  // the fixture ends when its standard input closes
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  CellFixture(const CellFixture&) = delete;
  CellFixture& operator=(const CellFixture&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Answers the next matching requests otherwise; see cell.py for the keys.
  void override(const nlohmann::json& how) { control("/_fixture/override", how.dump()); }
  void add_session(const std::string& token) { control("/_fixture/session", nlohmann::json{{"token", token}}.dump()); }
  // The next sign-in ends in a signed refusal with this reason code.
  void refuse(const std::string& code) { control("/_fixture/refuse", nlohmann::json{{"code", code}}.dump()); }
  nlohmann::json requests() { return nlohmann::json::parse(control("/_fixture/requests", "")); }

 private:
  // One request on its own connection; answers the body.
  std::string control(const std::string& path, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot reach the cell fixture");
    }
    // Connection: close makes the server end the stream, which is what stops the read loop below,
    // since Content-Length is never parsed.
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!write_all(fd, request)) {
      ::close(fd);
      throw std::runtime_error("cannot send to the cell fixture");
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto split = answer.find("\r\n\r\n");
    // The status line is ignored, and an answer without a blank line yields "".
    return split == std::string::npos ? std::string() : answer.substr(split + 4);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  unsigned short port_ = 0;
};

}  // namespace testing_support
