// The host list of one group of the load-balanced client (hosts or proxies): the first pick of
// a call (round robin from a random start, skipping hosts whose breaker refuses), the retry
// draw of a call (the other hosts in random order, then all of them again), host updates that
// keep the breaker state of hosts that stay, and resolution of host names by the group itself
// with a refresh in the background.
//
// Thread safety: a Selector serves many threads; the list is read under the read side of its
// lock and replaced under the write side; updates (UpdateHosts and DNS refreshes) run one at a
// time. A RetrySelector belongs to one call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/url/url.h"
#include "foundation/xlog/xlog.h"
#include "rpc/breaker/breaker.h"
#include "rpc/lb/config.h"

namespace vamu::lb {

// One member of a group.
struct Host {
  std::string raw;    // the base URL text
  base::url::Url url;  // its parse
  std::string host;   // the Host value: the URL's host and port, or the name pinned by DNS
  breaker::BreakerPtr bk;  // null: none
  CodeErrFunc shouldBreak;

  const std::string& Raw() const { return raw; }
  // The breaker's admission: a promise (null without a breaker) or the refusal.
  Result<breaker::PromisePtr> Allow() const;
  // Settles promise (when there is one) by the outcome: rejected when shouldBreak holds.
  void HandlePromise(xlog::Logger& xl, const breaker::PromisePtr& promise, int code, const Error& err) const;
};
using HostPtr = std::shared_ptr<const Host>;
using HostList = std::shared_ptr<const std::vector<HostPtr>>;

// The retry draw of one call.
class RetrySelector {
 public:
  RetrySelector() = default;
  RetrySelector(HostList hosts, uint32_t idx) : idx_(idx), hosts_(std::move(hosts)) {}
  // The next host and its promise; a null host when none is left.
  std::pair<HostPtr, breaker::PromisePtr> Get(xlog::Logger& xl);

 private:
  static constexpr uint32_t kUsed = 0xffffffffu;
  uint32_t idx_ = kUsed;
  HostList hosts_;
  std::vector<HostPtr> retryHosts_;
  uint32_t selected_ = 0;
  bool filled_ = false;
};

class Selector : public std::enable_shared_from_this<Selector> {
 public:
  struct Pick {
    HostPtr host;  // null: every host refused
    RetrySelector retry;
    breaker::PromisePtr promise;
  };

  // "empty hosts" for an empty list; a host that is not a URL gives its parse error; with
  // DnsResolve a failed first resolution gives "s.resloveDns failed: <error>".
  static Result<std::shared_ptr<Selector>> New(const std::vector<std::string>& hosts, SelectorConfig cfg);

  Pick Get(xlog::Logger& xl);
  uint32_t GetTryTimes() const;
  // The Host value of each current host, in order.
  std::vector<std::string> GetHosts() const;
  HostList Snapshot() const;
  // Replaces the list (and, for a resolving group, the names it resolves from); hosts whose
  // base URL stays keep their state. domain, when given, is the Host value of every new host.
  Error UpdateHosts(const std::vector<std::string>& addrs, const std::string& domain);
  // Resolves the configured names now and installs the result; a failure keeps the list.
  Error ResolveDns();
  const SelectorConfig& config() const { return cfg_; }

  // A map from request to the host serving it, for callers that need to find it again.
  void SetReqHost(const void* req, HostPtr h);
  void DelReqHost(const void* req);
  std::pair<HostPtr, bool> GetReqHost(const void* req) const;

 private:
  explicit Selector(SelectorConfig cfg);
  Result<std::vector<HostPtr>> genHosts(const std::vector<std::string>& addrs, const std::string& domain) const;
  Result<std::vector<HostPtr>> resolveOne(const HostPtr& h) const;
  Error resolveLocked();
  void updateHosts(std::vector<HostPtr> list);
  void maybeRefresh();
  std::chrono::nanoseconds now() const;

  SelectorConfig cfg_;
  std::mutex updateMu_;  // one update at a time; guards oriHosts_
  std::vector<HostPtr> oriHosts_;
  mutable std::shared_mutex hostsMu_;
  HostList hosts_;
  std::atomic<int64_t> hostsLastUpdateTime_{0};  // ns of the clock's steady time
  std::atomic<bool> refreshing_{false};
  std::atomic<uint32_t> idx_{0};
  mutable std::shared_mutex reqHostMu_;
  std::unordered_map<const void*, HostPtr> reqHost_;
};

// A host or proxy URL as log lines and breaker names show it: no user, password or query, and
// cut as base::LogCut cuts a text.
std::string LogUrl(std::string_view raw);

// The parse of a host or proxy URL; one that does not parse gives the error
// "invalid host <the host as LogUrl shows it>: <the parse error, cut as LogUrl cuts>".
Result<base::url::Url> ParseHost(std::string_view raw);

// The breaker settings of a group's hosts (or proxies) with the punishment settings turned into
// a classic breaker: when failRetryIntervalS > 0 and no breaker is enabled, the hosts get a
// breaker that opens after maxFails failures in a row (counted over maxFailsPeriodS) for
// failRetryIntervalS.
BreakerConfig PunishmentBreaker(BreakerConfig b, int64_t failRetryIntervalS, int maxFails, int64_t maxFailsPeriodS);

}  // namespace vamu::lb
