#pragma once
// Starting child processes. Every child gets descriptors 0, 1 and 2 and nothing else, whatever the
// app or its libraries left open without close-on-exec, the default handling of SIGPIPE with no
// signal blocked, and the descriptor limit the app was given (see raise_descriptor_limit).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/result.hpp"

namespace support::child {

// Where one standard stream of the child comes from.
struct Stream {
  enum class Kind { Inherit, Null, Descriptor };
  Kind kind = Kind::Inherit;
  int fd = -1;  // for Descriptor: one of the app's descriptors, duplicated onto the stream

  static Stream inherit() { return {}; }
  static Stream null() { return {Kind::Null, -1}; }
  static Stream from(int fd) { return {Kind::Descriptor, fd}; }
};

struct Launch {
  // Looked up through PATH when it holds no slash; a relative path with a slash is taken from
  // the app's working folder, also when `dir` is set.
  std::filesystem::path program;
  std::vector<std::string> args;                        // after the program name
  std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; none: the app's own
  std::optional<std::filesystem::path> dir;             // working folder; none: the app's
  Stream in = Stream::null();
  Stream out = Stream::inherit();
  Stream err = Stream::inherit();
  bool own_group = false;  // in a process group of its own, whose id is the child's process id
};

// Starts the child; answers its process id, or why it could not be started.
Result<pid_t, std::error_code> start(const Launch& launch);

// Raises the process's soft limit of open descriptors to its hard limit, so that many connections
// cannot use up the few a session gives by default (1,024 on a usual desktop). Children started
// with start() get the limit the process was given: many programs expect it, some iterate up to it.
// Call it once, before any thread starts children.
void raise_descriptor_limit();

// Marks every open descriptor above standard error close-on-exec: for a library that opens its
// own inheritable and offers no way to say otherwise. Children started elsewhere (the web view's
// processes) may keep what is not close-on-exec.
void close_on_exec_all();

}  // namespace support::child
