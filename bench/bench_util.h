// Helpers shared by the benchmarks: reproducible bytes, the best time of a few rounds, and a
// process's peak resident memory.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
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

// Peak resident memory (VmHWM) in MiB of a process ("self" for this one); 0 when unknown.
inline double PeakRssMiB(const std::string& pid = "self") {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace vamu::bench
