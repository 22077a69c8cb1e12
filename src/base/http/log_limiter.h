// Internal to the server engine: how often a line about one kind of trouble is logged.
//
// Not thread-safe: callers hold the lock that guards what the trouble concerns.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

namespace vamu::base::http::internal {

// Counts the times one kind of trouble occurs and says when to log it: at once, then at most
// once a minute.
class LogLimiter {
 public:
  // The times it occurred since the last line, this one included, when a line is due now; else 0.
  size_t Hit(std::chrono::steady_clock::time_point now) {
    ++hits_;
    if (now < next_) return 0;
    next_ = now + std::chrono::minutes(1);
    return std::exchange(hits_, 0);
  }

 private:
  size_t hits_ = 0;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace vamu::base::http::internal
