// Times refusal verification for proofs that differ from the right tag in their first byte and in
// their last byte. The two times should agree within noise: the comparison must not stop early.
//
//   build/bench/bench_refusal [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lm_types/refusal.hpp"

namespace refusal = lm_types::refusal;

namespace {

std::string hex(const refusal::Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out.push_back(kHex[b >> 4U]);
    out.push_back(kHex[b & 0xFU]);
  }
  return out;
}

double median_ns(const std::string& proof, const char* attempt, int rounds) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
      if (refusal::verify("key", attempt, "expired", proof)) std::abort();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    samples.push_back(std::chrono::duration<double, std::nano>(took).count() / 200);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const char* attempt = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";
  const auto tag = refusal::mac(refusal::key_hash("key"), *refusal::parse_uuid(attempt), "expired").finish();
  if (!tag) return 1;
  std::string first = hex(*tag);
  std::string last = first;
  first[0] = first[0] == '0' ? '1' : '0';
  last[63] = last[63] == '0' ? '1' : '0';
  const double a = median_ns(first, attempt, rounds);
  const double b = median_ns(last, attempt, rounds);
  std::printf("first byte differs: %.0f ns per verify\nlast byte differs:  %.0f ns per verify\nratio: %.3f\n", a, b, a / b);
  return 0;
}
