// The process-wide random source of the load-balanced client (random start of the round robin,
// order of retries), seeded at start-up with the time in nanoseconds. Safe from any thread.
#pragma once

#include <cstdint>

namespace vamu::lb {

// Seeds the source (start-up seeds it with the wall time in nanoseconds).
void Seed(uint64_t seed);

// A uniform number in [0, n); n must not be 0.
uint32_t RandomN(uint32_t n);

// When set, the round robin of a new group starts at its first host instead of a random one
// (for tests that need to know the order).
extern bool SelectFromFirst;

}  // namespace vamu::lb
