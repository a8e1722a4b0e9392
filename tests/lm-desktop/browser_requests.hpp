#pragma once
// Requests as a browser on this computer sends them to a server on 127.0.0.1: one raw HTTP/1.1
// exchange each, so tests choose the Host header, the method and the exact target, with no time
// limit of their own (the app's answer may rightly take seconds); and a listener for the app's
// own servers to take over.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_fixture.hpp"
#include "common/write_all.hpp"

namespace testing_helpers {

struct RawAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

inline RawAnswer exchange(std::uint16_t port, const std::string& method, const std::string& target,
                    std::optional<std::string> host, std::vector<std::string> extra = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "no connection to " << port;
    return {};
  }
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  if (host) request += "Host: " + *host + "\r\n";
  for (const auto& h : extra) request += h + "\r\n";
  request += "Connection: close\r\n\r\n";
  if (!testing_support::write_all(fd, request)) {
    ::close(fd);
    ADD_FAILURE() << "the request did not reach " << port;
    return {};
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  RawAnswer out;
  auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  std::string head = answer.substr(0, head_end);
  out.body = answer.substr(head_end + 4);
  std::sscanf(head.c_str(), "HTTP/1.1 %u", &out.status);
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next;
  }
  return out;
}

// A GET of an absolute http URL on 127.0.0.1, as the browser would send it.
inline RawAnswer browse(const std::string& address) {
  auto u = url(address);
  return exchange(*u.port(), "GET", u.path() + u.search(), u.host());
}

// A non-blocking TCP listener on 127.0.0.1 at a port the system chooses: its descriptor and port.
inline std::pair<int, std::uint16_t> bind_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  EXPECT_EQ(::bind(fd, generic, sizeof address), 0);
  EXPECT_EQ(::listen(fd, SOMAXCONN), 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::getsockname(fd, generic, &length);
  return {fd, ntohs(address.sin_port)};
}

}  // namespace testing_helpers
