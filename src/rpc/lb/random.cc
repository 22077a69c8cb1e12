/*
 * Keeps one generator behind a mutex, shared by Seed and RandomN; it is built on first use, so
 * initialisers of other static objects can already draw from it.
 */
#include "rpc/lb/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace vamu::lb {

bool SelectFromFirst = false;

namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 r{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

Source& Src() {
  static Source s;
  return s;
}

}  // namespace

void Seed(uint64_t seed) {
  auto& s = Src();
  std::lock_guard g(s.mu);
  s.r.seed(seed);
}

uint32_t RandomN(uint32_t n) {
  auto& s = Src();
  std::lock_guard g(s.mu);
  return static_cast<uint32_t>(s.r() % n);
}

}  // namespace vamu::lb
