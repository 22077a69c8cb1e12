// Settings records of the load-balanced client and the rules it applies to outcomes.
//
// Config is one host group's settings (JSON as in configuration files), BreakerConfig the
// breaker of each host (or proxy, or the default breaker in front of the primary group),
// TransportConfig the proxy-aware transport, FailoverPolicy the switch to a second group. The
// constructors write the defaults of these records back into the caller's records.
//
// The rules look at the error value itself, not along its chain: a reply error decoded by the
// plain client (rpc::RespError) and a failure through a proxy (ProxyError) never count against
// a host.
//
// Records are plain values; the rules are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "rpc/breaker/breaker.h"

namespace vamu::lb {

using base::Error;
using base::Result;

// A rule over the outcome of an exchange: the reply's status (0 without a reply) and the error.
using CodeErrFunc = std::function<bool(int code, const Error& err)>;
// Resolves a host name to its addresses.
using LookupHostFunc = std::function<Result<std::vector<std::string>>(const std::string& name)>;

// Status 502 or 504, or an error that is neither a ProxyError nor an rpc::RespError.
bool ShouldRetry(int code, const Error& err);
// Status 503, or an error that is not an rpc::RespError.
bool ShouldReproxy(int code, const Error& err);
// An error that is neither a ProxyError nor an rpc::RespError; no status breaks by itself.
bool ShouldBreak(int code, const Error& err);
// ShouldRetry or ShouldReproxy.
bool ShouldFailover(int code, const Error& err);

// "service not available": no host (or proxy) could be chosen for a call.
const Error& ErrServiceNotAvailable();

struct BreakerConfig {
  bool BreakerEnable = false;
  std::string BreakerName;
  double BreakerFactor = 0;
  int64_t BreakerProtection = 0;
  bool BreakerUseClassicMode = false;
  uint32_t BreakerMaxRequests = 0;
  int64_t BreakerIntervalMS = 0;
  int64_t BreakerTimeoutMS = 0;
  uint32_t BreakerConsecutiveFailures = 0;
  double BreakerFailureRatio = 0;
  breaker::ReadyToTripFunc BreakerReadyToTrip;
  breaker::StateChangeFunc BreakerOnStateChange;
  // Statuses that count against a host.
  std::vector<int> BreakerCode;
  // Whether an outcome counts against a host; none: the status is in BreakerCode or
  // ShouldBreak holds.
  CodeErrFunc ShouldBreak;
  // Not serialised; for tests (see breaker::Config).
  base::Clock* BreakerClock = nullptr;
};
inline auto JsonFields(const BreakerConfig*) {
  using namespace base::json;
  using B = BreakerConfig;
  return std::make_tuple(
      F("breaker_enable", &B::BreakerEnable), F("breaker_name", &B::BreakerName),
      F("breaker_factor", &B::BreakerFactor), F("breaker_protection", &B::BreakerProtection),
      F("breaker_use_classic_mode", &B::BreakerUseClassicMode), F("breaker_max_requests", &B::BreakerMaxRequests),
      F("breaker_interval_ms", &B::BreakerIntervalMS), F("breaker_timeout_ms", &B::BreakerTimeoutMS),
      F("breaker_consecutive_failures", &B::BreakerConsecutiveFailures),
      F("breaker_failure_ratio", &B::BreakerFailureRatio), F("breaker_code", &B::BreakerCode));
}

// Nothing (null) when !cfg.BreakerEnable; else a breaker from the settings, named name when it
// is not empty and BreakerName otherwise (an empty name becomes random).
breaker::BreakerPtr NewBreaker(const std::string& name, const BreakerConfig& cfg);

// The speed ban: a reply that delivered more than CalcSpeedSizeThresholdB bytes at fewer than
// BanHostBelowBps bytes per second counts against its host. Zero: off.
struct SpeedLimit {
  int64_t CalcSpeedSizeThresholdB = 0;
  int64_t BanHostBelowBps = 0;
};
inline auto JsonFields(const SpeedLimit*) {
  using namespace base::json;
  return std::make_tuple(F("calc_speed_size_threshold", &SpeedLimit::CalcSpeedSizeThresholdB),
                         F("ban_host_below_bps", &SpeedLimit::BanHostBelowBps));
}

struct TransportConfig {
  int DialTimeoutMS = 0;            // 0 becomes 2000
  int DialRetryTimes = 0;           // re-dials after a dial time-out
  int RespTimeoutMS = 0;            // response-header time-out; 0: none
  int ExpectContinueTimeoutMS = 0;  // wait for "100 Continue"; 0: none
  int MaxIdleConnsPerHost = 0;      // 0: the engine's default
  bool DisableCompression = false;
  std::vector<std::string> Proxys;  // proxy URLs; empty: direct
  uint32_t TryTimes = 0;            // attempts over proxies; 0: the number of proxies
  bool DnsResolve = false;
  int64_t DnsCacheTimeS = 0;
  int64_t FailRetryIntervalS = 0;  // proxy punishment; 0 becomes -1 (off)
  int MaxFails = 0;                // 0 becomes 1
  int64_t MaxFailsPeriodS = 0;     // 0 (or below) becomes 1
  lb::BreakerConfig BreakerConfig;  // inline in JSON
  CodeErrFunc ShouldReproxy;       // none becomes lb::ShouldReproxy
  LookupHostFunc LookupHost;       // for the proxy hosts
};
inline auto JsonFields(const TransportConfig*) {
  using namespace base::json;
  using T = TransportConfig;
  return std::make_tuple(F("dial_timeout_ms", &T::DialTimeoutMS), F("dial_retry_times", &T::DialRetryTimes),
                         F("resp_timeout_ms", &T::RespTimeoutMS),
                         F("expect_continue_timeout_ms", &T::ExpectContinueTimeoutMS),
                         F("max_idle_conns_per_host", &T::MaxIdleConnsPerHost),
                         F("disable_compression", &T::DisableCompression), F("proxys", &T::Proxys),
                         F("try_times", &T::TryTimes), F("dns_resolve", &T::DnsResolve),
                         F("dns_cache_time_s", &T::DnsCacheTimeS),
                         F("fail_retry_interval_s", &T::FailRetryIntervalS), F("max_fails", &T::MaxFails),
                         F("max_fails_period_s", &T::MaxFailsPeriodS), Embed(&T::BreakerConfig));
}

struct Config {
  std::vector<std::string> Hosts;  // base URLs: scheme, host, optional port and path prefix
  std::optional<TransportConfig> Transport;  // builds the transport when the caller passes none
  int64_t ClientTimeoutMS = 0;     // whole exchange of each attempt, body included; 0: none
  uint32_t TryTimes = 0;           // attempts per call; 0: the current number of hosts
  bool DnsResolve = false;
  int64_t DnsCacheTimeS = 0;       // 0 means 900
  int64_t FailRetryIntervalS = 0;  // punishment time of a failing host; 0 becomes -1 (off)
  int MaxFails = 0;                // failures in a row that punish a host; 0 becomes 1
  int64_t MaxFailsPeriodS = 0;     // counting period of those failures; 0 (or below) becomes 1
  LookupHostFunc LookupHost;       // none: the system resolver
  lb::SpeedLimit SpeedLimit;
  CodeErrFunc ShouldRetry;         // none becomes lb::ShouldRetry
  bool LookupHostNotHoldHost = false;
  lb::BreakerConfig BreakerConfig;
  // Not serialised; for tests: the clock of the timing entry, the speed ban and DNS refreshes.
  base::Clock* Clock = nullptr;
};
inline auto JsonFields(const Config*) {
  using namespace base::json;
  return std::make_tuple(F("hosts", &Config::Hosts), F("transport", &Config::Transport, kOmitEmpty),
                         F("client_timeout_ms", &Config::ClientTimeoutMS), F("try_times", &Config::TryTimes),
                         F("dns_resolve", &Config::DnsResolve), F("dns_cache_time_s", &Config::DnsCacheTimeS),
                         F("fail_retry_interval_s", &Config::FailRetryIntervalS), F("max_fails", &Config::MaxFails),
                         F("max_fails_period_s", &Config::MaxFailsPeriodS), F("speed_limit", &Config::SpeedLimit),
                         F("lookup_host_not_hold_host", &Config::LookupHostNotHoldHost),
                         F("breaker", &Config::BreakerConfig));
}

struct FailoverPolicy {
  lb::BreakerConfig BreakerConfig;  // the default breaker in front of the primary group (inline in JSON)
  CodeErrFunc ShouldFailover;  // none becomes lb::ShouldFailover
};
inline auto JsonFields(const FailoverPolicy*) {
  using namespace base::json;
  return std::make_tuple(Embed(&FailoverPolicy::BreakerConfig));
}

struct SelectorConfig {
  uint32_t TryTimes = 0;
  bool DnsResolve = false;
  int64_t DnsCacheTimeS = 0;
  lb::BreakerConfig BreakerConfig;
  LookupHostFunc LookUpHost;
  base::Clock* Clock = nullptr;
};

}  // namespace vamu::lb
