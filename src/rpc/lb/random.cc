#include "rpc/lb/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace vamu::lb {

bool SelectFromFirst = false;

uint32_t RandomN(uint32_t n) {
  static std::mutex mu;
  static std::mt19937_64 r(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard g(mu);
  return static_cast<uint32_t>(r() % n);
}

}  // namespace vamu::lb
