// folders.json as another program or a broken disk may leave it: reading never fails, and what
// it accepts is written back in a form that reads as the same list.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lm_local/folders.hpp"

namespace {

// The file every input is written to; removed when the fuzzer exits.
struct Scratch {
  std::string path = [] {
    char pattern[] = "/tmp/larkmoor-fuzz-folders-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(pattern);
  }();
  ~Scratch() { ::unlink(path.c_str()); }
};

void write(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const std::string& path = scratch.path;
  write(path, std::string(reinterpret_cast<const char*>(data), size));
  auto store = lm_local::Folders::open(path);

  // The store answers by organization; the seeds use these three.
  std::vector<lm_local::Binding> all;
  for (const auto& origin : {std::string("https://cell.example.com/"), std::string("o"), std::string("")}) {
    for (auto& b : store.of(origin)) all.push_back(std::move(b));
  }
  auto written = lm_local::folders::written_form(all);
  if (!written) return 0;  // a stored path that is not UTF-8 cannot be written, by design
  write(path, *written);
  auto again = lm_local::Folders::open(path);
  std::vector<lm_local::Binding> reread;
  for (const auto& origin : {std::string("https://cell.example.com/"), std::string("o"), std::string("")}) {
    for (auto& b : again.of(origin)) reread.push_back(std::move(b));
  }
  if (reread != all) std::abort();
  return 0;
}
