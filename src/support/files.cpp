#include "support/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support::files {
namespace {

std::string failure(std::string_view step, const std::filesystem::path& path, int err) {
  return std::string(step) + " " + path.string() + ": " + std::strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Status<std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path partial = path;
  partial += ".partial";
  Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Err(failure("cannot create", partial, errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::unlink(partial.c_str());
      return Err(failure("cannot write", partial, e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename makes it the file, or a crash could leave an empty one.
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    ::unlink(partial.c_str());
    return Err(failure("cannot flush", partial, e));
  }
  if (::close(fd.release()) != 0) {
    int e = errno;
    ::unlink(partial.c_str());
    return Err(failure("cannot close", partial, e));
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(partial.c_str());
    return Err(failure("cannot rename", partial, e));
  }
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

Result<std::string, std::string> read_all(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(failure("cannot open", path, errno));
  std::string out;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(failure("cannot read", path, errno));
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace support::files
