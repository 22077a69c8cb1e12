// The two-step circuit breaker: a caller asks Allow before a call and reports the outcome with
// Done and the generation Allow returned. States closed, open and half-open; counts per generation (a new
// generation on every state change and, while closed, every counting interval); a trip
// predicate asked after each failure while closed; an open time-out (60 s when none is set),
// after which the next request finds the breaker half-open; at most maxRequests requests while
// half-open (1 when none is set), and that many consecutive successes close it again while any
// failure reopens it. An outcome reported for an older generation is ignored.
//
// Thread safety: all operations may be called from any thread; the state-change callback runs
// under the breaker's lock and must not call back into the breaker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vamu::base {

enum class BreakerState { kClosed, kHalfOpen, kOpen };
// "closed", "half-open", "open".
std::string_view BreakerStateName(BreakerState s);

struct BreakerCounts {
  uint32_t Requests = 0;
  uint32_t TotalSuccesses = 0;
  uint32_t TotalFailures = 0;
  uint32_t ConsecutiveSuccesses = 0;
  uint32_t ConsecutiveFailures = 0;
};

struct TwoStepBreakerSettings {
  std::string name;
  uint32_t maxRequests = 0;               // 0: 1
  std::chrono::milliseconds interval{0};  // 0 (or below): counts cleared only on state changes
  std::chrono::milliseconds timeout{0};   // 0: 60 s
  // Null: trip after more than 5 consecutive failures.
  std::function<bool(const BreakerCounts&)> readyToTrip;
  std::function<void(std::string_view name, BreakerState from, BreakerState to)> onStateChange;
  Clock* clock = nullptr;  // null: RealClock()
};

// "circuit breaker is open" and "too many requests": the refusals of Allow.
const Error& ErrBreakerOpen();
const Error& ErrBreakerTooManyRequests();

class TwoStepBreaker {
 public:
  explicit TwoStepBreaker(TwoStepBreakerSettings s);

  // Admits a request and returns its generation, or refuses it with ErrBreakerOpen or
  // ErrBreakerTooManyRequests.
  Result<uint64_t> Allow();
  // Reports the outcome of a request admitted in generation gen (once per admitted request).
  void Done(uint64_t gen, bool success);
  const std::string& Name() const { return s_.name; }
  BreakerState State();
  BreakerCounts Counts();

 private:
  using TimePoint = Clock::Steady::time_point;
  BreakerState currentState(TimePoint now, uint64_t* gen);
  void newGeneration(TimePoint now);
  void setState(BreakerState to, TimePoint now);

  TwoStepBreakerSettings s_;
  std::mutex mu_;
  BreakerState state_ = BreakerState::kClosed;
  uint64_t generation_ = 0;
  BreakerCounts counts_;
  TimePoint expiry_{};  // end of the counting interval (closed) or of the open time (open)
};

}  // namespace vamu::base
