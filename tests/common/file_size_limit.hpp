#pragma once
// Makes writing files fail for a while, also for root (who ignores folder permissions): lowers the
// largest file this process may write (RLIMIT_FSIZE), with SIGXFSZ ignored so that a write past it
// fails with EFBIG instead of ending the process. Restores both when it goes.
#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

namespace testing_support {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &old_action_) != 0 || ::getrlimit(RLIMIT_FSIZE, &old_limit_) != 0) {
      throw std::runtime_error("cannot limit file sizes");
    }
    rlimit lowered = old_limit_;
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("cannot limit file sizes");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction old_action_ {};
  rlimit old_limit_{};
};

}  // namespace testing_support
