#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "support/fd.hpp"
#include "support/random.hpp"

namespace support::files {
namespace {

// A temporary file's name: the file's own, ".partial." and this many hexadecimal digits.
constexpr std::string_view partial_infix = ".partial.";
constexpr std::size_t partial_digits = 12;

std::string failure(std::string_view step, const std::filesystem::path& path, int err) {
  return std::string(step) + " " + path.string() + ": " + std::strerror(err);
}

// A temporary file of its own beside `path`, created exclusively so that no other writer (another
// thread, another copy of the app) can be handed the same one. Answers the descriptor and its name.
Result<std::pair<int, std::filesystem::path>, std::string> create_partial(const std::filesystem::path& path) {
  std::filesystem::path partial;
  int err = EEXIST;
  // A clash of 48 random bits is all but impossible; a few tries cover a name left by a crash.
  for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
    auto noise = random::bytes(partial_digits / 2);
    if (!noise) return Err("cannot name a temporary file beside " + path.string() + ": " + noise.error());
    char suffix[partial_digits + 1];
    for (std::size_t i = 0; i < partial_digits / 2; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", (*noise)[i]);
    partial = path;
    partial += partial_infix;
    partial += suffix;
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return std::pair{fd, partial};
    err = errno;
  }
  return Err(failure("cannot create", partial, err));
}

// Whether `name` is one that create_partial gives beside a file named `file`.
bool partial_of(std::string_view name, std::string_view file) {
  if (name.size() != file.size() + partial_infix.size() + partial_digits) return false;
  if (!name.starts_with(file) || name.substr(file.size(), partial_infix.size()) != partial_infix) return false;
  const auto digits = name.substr(file.size() + partial_infix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Status<std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto created = create_partial(path);
  if (!created) return Err(std::move(created).error());
  Fd fd(created->first);
  const std::filesystem::path partial = std::move(created->second);
  const auto fail = [&](std::string_view step, int err) {
    ::unlink(partial.c_str());
    return Err(failure(step, partial, err));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write", errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename makes it the file, or a crash could leave an empty one.
  if (::fsync(fd.get()) != 0) return fail("cannot flush", errno);
  if (::close(fd.release()) != 0) return fail("cannot close", errno);
  if (::rename(partial.c_str(), path.c_str()) != 0) return fail("cannot rename", errno);
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // best effort: the rename itself has happened
  return Ok{};
}

Status<std::string> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err("cannot create " + folder.string() + ": " + ec.message());
  return Ok{};
}

Result<std::string, std::string> read_all(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO with no writer, or a device, must not wait. It changes nothing for
  // the regular files that are read below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Err(failure("cannot open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Err(failure("cannot inspect", path, errno));
  if (!S_ISREG(info.st_mode)) return Err(path.string() + " is not a regular file");
  const auto too_large = [&] { return Err(path.string() + " is larger than " + std::to_string(limit) + " bytes"); };
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return too_large();
  // The size is checked again while reading: the file may grow after fstat.
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t got = 0;
  while (true) {
    if (got == bytes.size()) {
      if (got > limit) return too_large();
      bytes.resize(std::min(limit + 1, bytes.size() * 2));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(failure("cannot read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return too_large();
  bytes.resize(got);
  return bytes;
}

Status<std::string> save(const std::filesystem::path& path, std::string_view bytes, std::size_t limit) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > limit) {
    return Err(path.string() + " is larger than " + std::to_string(limit) + " bytes and was never read: it is kept as it is");
  }
  return write_atomic(path, bytes);
}

void remove_leftovers(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  if (file.empty()) return;
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& candidate = it->path();
    if (!partial_of(candidate.filename().string(), file)) continue;
    // Only what a writer of this app made: a regular file (not a link, not a folder) of this user.
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    ::unlink(candidate.c_str());
  }
}

}  // namespace support::files
