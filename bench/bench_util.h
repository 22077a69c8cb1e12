// Helpers shared by the micro-benchmarks: reproducible bytes and the best time of a few rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vamu::bench {

// n bytes of a fixed xorshift sequence.
inline std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    __builtin_memcpy(&s[i], &x, 8);
  }
  return s;
}

// The shortest of rounds runs of run, in seconds.
template <class F>
double BestSeconds(F&& run, int rounds = 5) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace vamu::bench
