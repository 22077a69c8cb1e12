/*
 * Decides whether a call may go ahead from the outcomes of earlier ones. Allow, Done and State
 * take the lock and first let currentState apply any change that is due by the clock, so no timer
 * is needed. A change of state goes through setState, which calls newGeneration to clear the
 * counts and set the next expiry. The private methods expect mu_ to be held, except in the
 * constructor, where no other thread can have the object yet.
 */
#include "base/two_step_breaker.h"

namespace vamu::base {

std::string_view BreakerStateName(BreakerState s) {
  switch (s) {
    case BreakerState::kClosed:
      return "closed";
    case BreakerState::kHalfOpen:
      return "half-open";
    case BreakerState::kOpen:
      return "open";
  }
  return "unknown";
}

const Error& ErrBreakerOpen() {
  static const Error e = NewError("circuit breaker is open");
  return e;
}
const Error& ErrBreakerTooManyRequests() {
  static const Error e = NewError("too many requests");
  return e;
}

TwoStepBreaker::TwoStepBreaker(TwoStepBreakerSettings s) : s_(std::move(s)) {
  if (s_.maxRequests == 0) s_.maxRequests = 1;
  if (s_.timeout <= std::chrono::milliseconds(0)) s_.timeout = std::chrono::seconds(60);
  // A counting interval below 0 would end every generation at once: taken as 0 (none).
  if (s_.interval < std::chrono::milliseconds(0)) s_.interval = std::chrono::milliseconds(0);
  if (!s_.readyToTrip) {
    s_.readyToTrip = [](const BreakerCounts& c) { return c.ConsecutiveFailures > 5; };
  }
  if (!s_.clock) s_.clock = &RealClock();
  // Makes the first generation number 1 and sets the end of the first counting interval.
  newGeneration(s_.clock->SteadyNow());
}

namespace {

// now + d, held at the clock's last instant rather than overflowing.
Clock::Steady::time_point After(Clock::Steady::time_point now, std::chrono::milliseconds d) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::Steady::time_point::max() - now);
  return d >= room ? Clock::Steady::time_point::max() : now + d;
}

}  // namespace

void TwoStepBreaker::newGeneration(TimePoint now) {
  ++generation_;
  counts_ = BreakerCounts{};
  switch (state_) {
    case BreakerState::kClosed:
      // A zero TimePoint stands for no expiry, and currentState tests for it before it compares
      // times.
      expiry_ = s_.interval.count() == 0 ? TimePoint{} : After(now, s_.interval);
      break;
    case BreakerState::kOpen:
      expiry_ = After(now, s_.timeout);
      break;
    case BreakerState::kHalfOpen:
      expiry_ = TimePoint{};
      break;
  }
}

void TwoStepBreaker::setState(BreakerState to, TimePoint now) {
  if (state_ == to) return;
  BreakerState from = state_;
  state_ = to;
  newGeneration(now);
  // The state, generation and counts are already the new ones when the callback runs.
  if (s_.onStateChange) s_.onStateChange(s_.name, from, to);
}

BreakerState TwoStepBreaker::currentState(TimePoint now, uint64_t* gen) {
  if (state_ == BreakerState::kClosed) {
    // The breaker stays closed, but the new generation makes Done ignore calls admitted before the
    // interval ended.
    if (expiry_ != TimePoint{} && expiry_ < now) newGeneration(now);
  } else if (state_ == BreakerState::kOpen) {
    if (expiry_ < now) setState(BreakerState::kHalfOpen, now);
  }
  *gen = generation_;
  return state_;
}

Result<uint64_t> TwoStepBreaker::Allow() {
  std::lock_guard g(mu_);
  uint64_t gen = 0;
  BreakerState st = currentState(s_.clock->SteadyNow(), &gen);
  if (st == BreakerState::kOpen) return ErrBreakerOpen();
  // Requests counts admissions, not outcomes: with maxRequests 3, the fourth request is refused.
  // Half-open has no expiry, so only Done moves the breaker on from it.
  if (st == BreakerState::kHalfOpen && counts_.Requests >= s_.maxRequests) return ErrBreakerTooManyRequests();
  ++counts_.Requests;
  return gen;
}

void TwoStepBreaker::Done(uint64_t before, bool success) {
  std::lock_guard g(mu_);
  TimePoint now = s_.clock->SteadyNow();
  uint64_t gen = 0;
  BreakerState st = currentState(now, &gen);
  // A slow call admitted while closed may end after the breaker has tripped and become half-open;
  // its outcome must not count as that of a trial request.
  if (gen != before) return;
  if (success) {
    ++counts_.TotalSuccesses;
    ++counts_.ConsecutiveSuccesses;
    counts_.ConsecutiveFailures = 0;
    if (st == BreakerState::kHalfOpen && counts_.ConsecutiveSuccesses >= s_.maxRequests) {
      setState(BreakerState::kClosed, now);
    }
    return;
  }
  ++counts_.TotalFailures;
  ++counts_.ConsecutiveFailures;
  counts_.ConsecutiveSuccesses = 0;
  if (st == BreakerState::kClosed) {
    // The predicate sees counts that include this failure, so the default one trips on the sixth
    // in a row.
    if (s_.readyToTrip(counts_)) setState(BreakerState::kOpen, now);
  } else if (st == BreakerState::kHalfOpen) {
    setState(BreakerState::kOpen, now);
  }
}

// Asking for the state can change it: an open breaker whose time has run out becomes half-open
// here, and the callback runs.
BreakerState TwoStepBreaker::State() {
  std::lock_guard g(mu_);
  uint64_t gen = 0;
  return currentState(s_.clock->SteadyNow(), &gen);
}

BreakerCounts TwoStepBreaker::Counts() {
  std::lock_guard g(mu_);
  // The clock is not consulted, so counts of an interval that has run out still show until Allow,
  // Done or State is called.
  return counts_;
}

}  // namespace vamu::base
