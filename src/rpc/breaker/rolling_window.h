// The rolling window of the adaptive breaker: a ring of buckets, each summing the outcomes of
// one interval, so the last size × interval of history is kept without allocating per interval.
// Instants are read from an injectable clock.
//
// Thread safety: Add takes the write side of the window's lock, Reduce the read side; any
// thread may call either.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <vector>

#include "base/clock.h"

namespace vamu::breaker {

struct Bucket {
  double Sum = 0;
  int64_t Count = 0;
};

class RollingWindow {
 public:
  // size buckets of width interval; size <= 0 is a caller error (std::invalid_argument "size
  // must be greater than 0"). ignoreCurrent leaves the bucket being filled out of Reduce.
  RollingWindow(int size, std::chrono::nanoseconds interval, bool ignoreCurrent = false,
                base::Clock* clock = nullptr);

  // Adds v to the current bucket (Sum += v, Count += 1), first clearing the buckets that
  // expired since the last Add.
  void Add(double v);
  // Calls fn on each live bucket, oldest first; buckets that expired are skipped.
  void Reduce(const std::function<void(const Bucket&)>& fn) const;

 private:
  std::chrono::nanoseconds now() const;
  int span(std::chrono::nanoseconds now) const;

  mutable std::shared_mutex mu_;
  int size_;
  std::vector<Bucket> buckets_;
  std::chrono::nanoseconds interval_;
  int offset_ = 0;
  bool ignoreCurrent_;
  std::chrono::nanoseconds lastTime_;
  base::Clock* clock_;
};

}  // namespace vamu::breaker
