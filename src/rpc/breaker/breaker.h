// Named circuit breakers behind one interface. A breaker admits or refuses a call (Allow gives
// a Promise that the caller settles with Accept or Reject(reason)), or wraps a call whole (the
// Do variants). Three behaviours: the no-op breaker (breaking disabled), the adaptive
// client-side throttle (the default: it drops a share of the calls that grows with the recent
// failures, over a 10 s window), and the classic closed/open/half-open breaker over
// base::TwoStepBreaker. Every enabled breaker keeps its last five failure reasons and names
// them in a warning line whenever it refuses a call. Refusals are ErrServiceUnavailable().
//
// Thread safety: breakers are shared by concurrent callers; a Promise is settled once, by one
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/two_step_breaker.h"

namespace vamu::breaker {

using base::Error;
using base::Result;

// Says whether the outcome of a call counts as a success.
using Acceptable = std::function<bool(const Error&)>;
using Req = std::function<Error()>;
using Fallback = std::function<Error(const Error& refusal)>;
using ReadyToTripFunc = std::function<bool(const base::BreakerCounts&)>;
using StateChangeFunc = std::function<void(std::string_view name, base::BreakerState from, base::BreakerState to)>;

struct Config {
  bool Enable = false;
  std::string Name;  // empty: 8 random letters and digits
  bool UseClassicMode = false;
  double Factor = 0;       // adaptive: weight of accepted calls; 0 means 1.1
  int64_t Protection = 0;  // adaptive: calls always let through; 0 means 5
  uint32_t MaxRequests = 0;  // classic: calls admitted while half-open; 0 means 1
  int64_t IntervalMS = 0;    // classic: counting period while closed; 0 or below: none
  int64_t TimeoutMS = 0;     // classic: time open before half-open; 0 or below means 60 s
  uint32_t ConsecutiveFailures = 0;  // classic: default trip threshold; 0 means 5
  double FailureRatio = 0;           // classic: default ratio threshold; 0: off
  ReadyToTripFunc ReadyToTrip;       // replaces the default trip predicate
  StateChangeFunc OnStateChange;     // replaces the default state-change warning line
  // Not serialised; for tests. Null: the real clock, and a random source of the breaker's own.
  base::Clock* Clock = nullptr;
  std::function<double()> Random;  // uniform in [0, 1)
};
inline auto JsonFields(const Config*) {
  using namespace base::json;
  return std::make_tuple(F("enable", &Config::Enable), F("name", &Config::Name),
                         F("use_classic_mode", &Config::UseClassicMode), F("factor", &Config::Factor),
                         F("protection", &Config::Protection), F("max_requests", &Config::MaxRequests),
                         F("interval_ms", &Config::IntervalMS), F("timeout_ms", &Config::TimeoutMS),
                         F("consecutive_failures", &Config::ConsecutiveFailures),
                         F("failure_ratio", &Config::FailureRatio));
}

class Promise {
 public:
  virtual ~Promise() = default;
  virtual void Accept() = 0;
  virtual std::string Name() const = 0;
  virtual void Reject(std::string_view reason) = 0;
};
using PromisePtr = std::shared_ptr<Promise>;

class Breaker {
 public:
  virtual ~Breaker() = default;
  // A promise to settle, or the refusal (the promise is then null).
  virtual Result<PromisePtr> Allow() = 0;
  virtual Error Do(const Req& req) = 0;
  virtual Error DoWithAcceptable(const Req& req, const Acceptable& acceptable) = 0;
  virtual Error DoWithFallback(const Req& req, const Fallback& fallback) = 0;
  virtual Error DoWithFallbackAcceptable(const Req& req, const Fallback& fallback, const Acceptable& acceptable) = 0;
  virtual std::string Name() const = 0;
};
using BreakerPtr = std::shared_ptr<Breaker>;

// A breaker per key; only the no-op one exists.
class KeyBreaker {
 public:
  virtual ~KeyBreaker() = default;
  virtual Result<PromisePtr> Allow(std::string_view key) = 0;
  virtual Error Do(std::string_view key, const Req& req) = 0;
  virtual Error DoWithAcceptable(std::string_view key, const Req& req, const Acceptable& acceptable) = 0;
  virtual Error DoWithFallback(std::string_view key, const Req& req, const Fallback& fallback) = 0;
  virtual Error DoWithFallbackAcceptable(std::string_view key, const Req& req, const Fallback& fallback,
                                         const Acceptable& acceptable) = 0;
};

// "circuit breaker is open".
const Error& ErrServiceUnavailable();
// The no-op breaker ("nopBreaker"; its promises are named "nop" and do nothing).
const BreakerPtr& NopBrekaer();
KeyBreaker& NopKeyBreaker();

// The no-op breaker when !cfg.Enable; else an adaptive or classic breaker as cfg says.
BreakerPtr NewBreaker(Config cfg);

// n random characters of [a-zA-Z0-9], from the process-wide random source.
std::string Randn(int n);

// A uniform draw in [0, 1) under a lock, from a generator seeded with the time.
class Proba {
 public:
  Proba();
  bool TrueOnProba(double p);

 private:
  std::mutex mu_;
  std::mt19937_64 r_;
};

}  // namespace vamu::breaker
