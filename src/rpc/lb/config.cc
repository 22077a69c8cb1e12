/*
 * Judges the outcome of an exchange by status and error, and builds breakers from settings
 * records. The rules build on each other: ShouldFailover joins ShouldRetry and ShouldReproxy, so a
 * change to either also changes when a call moves to the second group.
 */
#include "rpc/lb/config.h"

#include "rpc/lb/transport.h"
#include "rpc/rpc/errors.h"

namespace vamu::lb {

namespace {
// The error itself, or the cause under the HTTP client's URL error, which wraps every failure
// of a round trip (a ProxyError is always found there).
bool IsProxyError(const Error& err) {
  const base::ErrorObject* e = err.get();
  if (auto* u = dynamic_cast<const base::UrlError*>(e)) e = u->cause().get();
  return dynamic_cast<const ProxyError*>(e) != nullptr;
}
}  // namespace

bool ShouldRetry(int code, const Error& err) {
  if (code == 502 || code == 504) return true;
  return err && !IsProxyError(err) && !rpc::IsRespError(err);
}

// Unlike ShouldRetry, this accepts a ProxyError: with code 0 and a ProxyError, ShouldRetry is
// false, but this rule and therefore ShouldFailover are true.
bool ShouldReproxy(int code, const Error& err) { return code == 503 || (err && !rpc::IsRespError(err)); }

bool ShouldBreak(int, const Error& err) { return err && !IsProxyError(err) && !rpc::IsRespError(err); }

bool ShouldFailover(int code, const Error& err) { return ShouldRetry(code, err) || ShouldReproxy(code, err); }

const Error& ErrServiceNotAvailable() {
  static const Error e = base::NewError("service not available");
  return e;
}

breaker::BreakerPtr NewBreaker(const std::string& name, const BreakerConfig& b) {
  // Null stands for "no breaker"; Host::Allow and Host::HandlePromise both handle it, so a
  // disabled breaker admits every call.
  if (!b.BreakerEnable) return nullptr;
  breaker::Config c;
  c.Enable = true;
  c.Name = name.empty() ? b.BreakerName : name;
  c.UseClassicMode = b.BreakerUseClassicMode;
  c.Factor = b.BreakerFactor;
  c.Protection = b.BreakerProtection;
  c.MaxRequests = b.BreakerMaxRequests;
  c.IntervalMS = b.BreakerIntervalMS;
  c.TimeoutMS = b.BreakerTimeoutMS;
  c.ConsecutiveFailures = b.BreakerConsecutiveFailures;
  c.FailureRatio = b.BreakerFailureRatio;
  c.ReadyToTrip = b.BreakerReadyToTrip;
  c.OnStateChange = b.BreakerOnStateChange;
  c.Clock = b.BreakerClock;
  return breaker::NewBreaker(std::move(c));
}

}  // namespace vamu::lb
