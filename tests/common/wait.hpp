#pragma once
// Waiting for something another thread or process does (tests only).
#include <chrono>
#include <thread>

namespace testing_support {

// Polls until the predicate holds or the limit passes; answers whether it held. The default limit
// is generous: it is only reached when something is wrong, and a loaded machine must not reach it.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace testing_support
