/*
 * Hands out hosts in round-robin order, draws others for retries and refreshes the list from DNS.
 * The published list is a constant vector that is replaced whole under hostsMu_; Get and the
 * RetrySelector it returns work on one snapshot, so a refresh cannot shift their indexes.
 * updateMu_ puts changes of the list in sequence, and updateHosts carries over a host whose raw
 * URL is unchanged, together with its breaker state. Each admission by a breaker yields a promise,
 * which HandlePromise settles with the outcome.
 */
#include "rpc/lb/selector.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <map>
#include <thread>

#include "base/text.h"
#include "foundation/log/log.h"
#include "rpc/lb/random.h"

namespace vamu::lb {

namespace {

bool IntIn(int v, const std::vector<int>& list) { return std::find(list.begin(), list.end(), v) != list.end(); }

// The system resolver: every address of the name, in the order it gives them, once each.
Result<std::vector<std::string>> SystemLookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::NewError("lookup " + name + ": " + ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* a = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (!::inet_ntop(p->ai_family, a, buf, sizeof buf)) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

std::string JoinAddrs(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

}  // namespace

std::string LogUrl(std::string_view raw) {
  auto u = base::url::Parse(raw);
  if (u.err) return base::LogCut(base::url::LoggableUrl(raw));
  // Dropped before printing, so a name or password in the URL does not reach the log.
  u.value.user.reset();
  std::string s = base::url::LoggableUrl(u.value);
  // An empty authority with nothing after it prints as "http:"; show it as written, "http://".
  if (u.value.host.empty() && u.value.path.empty() && !u.value.scheme.empty() && s.ends_with(':') &&
      raw.find("://") != std::string_view::npos) {
    s += "//";
  }
  return base::LogCut(s);
}

Result<base::url::Url> ParseHost(std::string_view raw) {
  auto u = base::url::Parse(raw);
  if (!u.err) return u;
  const auto* parse = dynamic_cast<const base::UrlError*>(u.err.get());
  return base::NewError("invalid host " + base::Quote(LogUrl(raw)) + ": " +
                        base::LogCut(base::ErrText(parse ? parse->cause() : u.err)));
}

// A null promise without an error means admitted with no breaker; HandlePromise ignores such a
// promise. An error means the breaker refuses the host for now.
Result<breaker::PromisePtr> Host::Allow() const {
  if (!bk) return breaker::PromisePtr();
  return bk->Allow();
}

void Host::HandlePromise(xlog::Logger& xl, const breaker::PromisePtr& promise, int code, const Error& err) const {
  if (!promise) return;
  // Without a rule every outcome is accepted; Selector::New therefore fills the rule in whenever
  // the breaker is enabled.
  if (shouldBreak && shouldBreak(code, err)) {
    xl.Warnf("breaker {} reject for code: {}, err: {}", promise->Name(), code, err);
    promise->Reject(log::Format("reqid: {}, code:{}, err:{}", xl.ReqId(), code, err));
  } else {
    xl.Debugf("breaker {} accept, code: {}, err: {}", promise->Name(), code, err);
    promise->Accept();
  }
}

// Turns the simple punishment settings into a classic breaker, unless one is already enabled or
// the interval is not positive. For example, an interval of 30, 2 fails and a period of 1 give 2
// consecutive failures, a timeout of 30000 ms and an interval of 1000 ms.
BreakerConfig PunishmentBreaker(BreakerConfig b, int64_t failRetryIntervalS, int maxFails, int64_t maxFailsPeriodS) {
  // Seconds to milliseconds, held at the largest count rather than wrapped.
  auto ms = [](int64_t s) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
    return std::clamp<int64_t>(s, -kMax, kMax) * 1000;
  };
  if (failRetryIntervalS > 0 && !b.BreakerEnable) {
    b.BreakerEnable = true;
    b.BreakerUseClassicMode = true;
    // A negative count becomes 0 here; cast directly it would wrap to a huge threshold.
    b.BreakerConsecutiveFailures = static_cast<uint32_t>(std::max(maxFails, 0));
    b.BreakerTimeoutMS = ms(failRetryIntervalS);
    b.BreakerIntervalMS = ms(maxFailsPeriodS);
  }
  return b;
}

// ---- retry draw -------------------------------------------------------------------------

std::pair<HostPtr, breaker::PromisePtr> RetrySelector::Get(xlog::Logger& xl) {
  // Draws without replacement. The first round leaves out the host Get already chose, unless it is
  // the only one; later rounds take all hosts. With A, B, C and B chosen first, A and C come in
  // random order, then a new round starts over A, B and C.
  if (!hosts_) return {};
  const auto& all = *hosts_;
  if (!filled_) {
    filled_ = true;
    for (uint32_t i = 0; i < all.size(); ++i) {
      if (all.size() > 1 && i == idx_) continue;
      retryHosts_.push_back(all[i]);
    }
    idx_ = kUsed;
    selected_ = 0;
  }
  for (;;) {
    if (retryHosts_.empty()) {
      // A round in which no host was admitted ends the draw; without this check the loop would
      // spin for as long as all breakers refuse.
      if (selected_ == 0 || all.empty()) return {};
      retryHosts_ = all;
      selected_ = 0;
    }
    HostPtr h;
    if (retryHosts_.size() == 1) {
      h = retryHosts_[0];
      retryHosts_.clear();
    } else {
      size_t pos = RandomN(static_cast<uint32_t>(retryHosts_.size()));
      h = retryHosts_[pos];
      // Fills the drawn slot with the front element before the front is erased, so only h leaves
      // the list: drawing C from A, B, C leaves B, A.
      retryHosts_[pos] = retryHosts_[0];
      retryHosts_.erase(retryHosts_.begin());
    }
    auto p = h->Allow();
    if (!p.err) {
      ++selected_;
      return {h, p.value};
    }
    xl.Warnf("{} is during punish", LogUrl(h->raw));
  }
}

// ---- selector ---------------------------------------------------------------------------

Selector::Selector(SelectorConfig cfg) : cfg_(std::move(cfg)) {}

std::chrono::nanoseconds Selector::now() const {
  base::Clock& c = cfg_.Clock ? *cfg_.Clock : base::RealClock();
  return c.SteadyNow().time_since_epoch();
}

Result<std::shared_ptr<Selector>> Selector::New(const std::vector<std::string>& hosts, SelectorConfig cfg) {
  if (hosts.empty()) return base::NewError("empty hosts");
  if (cfg.DnsCacheTimeS == 0) cfg.DnsCacheTimeS = 900;
  if (!cfg.LookUpHost) cfg.LookUpHost = SystemLookupHost;
  if (cfg.BreakerConfig.BreakerEnable && !cfg.BreakerConfig.ShouldBreak) {
    // The rule holds its own copy of the codes, because cfg is moved into the selector below.
    cfg.BreakerConfig.ShouldBreak = [codes = cfg.BreakerConfig.BreakerCode](int code, const Error& err) {
      return IntIn(code, codes) || ShouldBreak(code, err);
    };
  }
  std::shared_ptr<Selector> s(new Selector(std::move(cfg)));
  auto list = s->genHosts(hosts, "");
  if (list.err) return list.err;
  // Published before resolving, so that resolveLocked finds these hosts in the current list; a
  // copy is passed because oriHosts_ keeps the originals.
  s->updateHosts(list.value);
  s->oriHosts_ = std::move(list.value);
  if (s->cfg_.DnsResolve) {
    std::lock_guard g(s->updateMu_);
    if (Error err = s->resolveLocked()) return base::NewError("s.resloveDns failed: " + err->text());
    s->hostsLastUpdateTime_ = s->now().count();
  }
  size_t n = s->Snapshot()->size();
  // Get adds one before taking the remainder, so the largest value wraps to 0 and the first pick
  // is index 0.
  s->idx_ = SelectFromFirst ? 0xffffffffu : RandomN(static_cast<uint32_t>(n));
  return s;
}

// One address that does not parse fails the whole list. With a domain, url points at the address
// while host keeps the original name.
Result<std::vector<HostPtr>> Selector::genHosts(const std::vector<std::string>& addrs,
                                                const std::string& domain) const {
  std::vector<HostPtr> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) {
    auto u = ParseHost(a);
    if (u.err) return u.err;
    auto h = std::make_shared<Host>();
    h->raw = a;
    h->url = std::move(u.value);
    h->host = domain.empty() ? h->url.host : domain;
    // Named by the URL as logs may show it: a proxy's password stays out of the breaker's lines.
    h->bk = NewBreaker(LogUrl(a), cfg_.BreakerConfig);
    h->shouldBreak = cfg_.BreakerConfig.ShouldBreak;
    out.push_back(std::move(h));
  }
  return out;
}

void Selector::updateHosts(std::vector<HostPtr> list) {
  HostList cur = Snapshot();
  if (cur) {
    // The keys are views into the raw strings of the hosts, which cur keeps alive until the
    // function returns.
    std::map<std::string_view, HostPtr> byRaw;
    for (const auto& h : *cur) byRaw.emplace(h->raw, h);
    for (auto& h : list) {
      auto it = byRaw.find(h->raw);
      if (it != byRaw.end()) h = it->second;
    }
  }
  auto next = std::make_shared<const std::vector<HostPtr>>(std::move(list));
  std::unique_lock g(hostsMu_);
  hosts_ = std::move(next);
}

HostList Selector::Snapshot() const {
  std::shared_lock g(hostsMu_);
  return hosts_;
}

uint32_t Selector::GetTryTimes() const {
  if (cfg_.TryTimes != 0) return cfg_.TryTimes;
  return static_cast<uint32_t>(Snapshot()->size());
}

std::vector<std::string> Selector::GetHosts() const {
  std::vector<std::string> out;
  for (const auto& h : *Snapshot()) out.push_back(h->host);
  return out;
}

// On an error both the published list and oriHosts_ stay as they were.
Error Selector::UpdateHosts(const std::vector<std::string>& addrs, const std::string& domain) {
  std::lock_guard g(updateMu_);
  auto list = genHosts(addrs, domain);
  if (list.err) return list.err;
  if (list.value.empty()) return base::NewError("empty hosts");
  // A resolving group refreshes from these from now on, so the next refresh does not undo this.
  oriHosts_ = list.value;
  updateHosts(std::move(list.value));
  return nullptr;
}

Result<std::vector<HostPtr>> Selector::resolveOne(const HostPtr& h) const {
  if (h->url.scheme == "https") {
    // An https URL keeps its name, against which TLS checks the certificate. This entry needs only
    // raw and url: updateHosts finds the same raw in the current list and puts the full Host back,
    // with its breaker.
    auto bare = std::make_shared<Host>();
    bare->raw = h->raw;
    bare->url = h->url;
    return std::vector<HostPtr>{bare};
  }
  std::string name = h->url.Hostname();
  std::string port = h->url.Port();
  auto addrs = cfg_.LookUpHost(name);
  log::Printf("resolveOne, domain: {}, addrs: {}, err: {}\n", name, JoinAddrs(addrs.value), addrs.err);
  if (addrs.err) return addrs.err;
  std::vector<std::string> raws;
  for (const auto& a : addrs.value) {
    // An IPv6 address contains colons, so it needs brackets to be told apart from the port: ::1
    // with port 80 becomes [::1]:80.
    std::string addr = a.find(':') != std::string::npos && a.front() != '[' ? "[" + a + "]" : a;
    raws.push_back(h->url.scheme + "://" + addr + (port.empty() ? "" : ":" + port));
  }
  return genHosts(raws, h->url.host);
}

// The caller must hold updateMu_. Resolution starts from oriHosts_, not from the published
// addresses, and is all or nothing: one failed lookup leaves the current list in use.
Error Selector::resolveLocked() {
  std::vector<HostPtr> all;
  for (const auto& h : oriHosts_) {
    auto r = resolveOne(h);
    if (r.err) return r.err;
    all.insert(all.end(), r.value.begin(), r.value.end());
  }
  if (all.empty()) return base::NewError("empty hosts");
  updateHosts(std::move(all));
  return nullptr;
}

Error Selector::ResolveDns() {
  std::lock_guard g(updateMu_);
  return resolveLocked();
}

// Does not block the call that triggers it; that call goes on with the list at hand while a thread
// resolves.
void Selector::maybeRefresh() {
  auto ttl = std::chrono::seconds(cfg_.DnsCacheTimeS);
  auto started = now();
  if (started - std::chrono::nanoseconds(hostsLastUpdateTime_.load()) <= ttl) return;
  if (refreshing_.exchange(true)) return;  // one refresh at a time; other triggers share it
  // The captured shared pointer keeps the selector alive until the detached thread ends.
  std::thread([self = shared_from_this(), started, ttl] {
    // Checked again, since another refresh may have finished between the first check and the
    // exchange. With a ttl of 900 s, started at 1000 and a new stamp of 1001, the age is -1 and
    // nothing is done.
    if (started - std::chrono::nanoseconds(self->hostsLastUpdateTime_.load()) > ttl) {
      if (Error err = self->ResolveDns()) {
        log::Errorf("s.resloveDns failed: {}", err);
      } else {
        // Stamped only on success, so after a failure the next Get tries again.
        self->hostsLastUpdateTime_ = self->now().count();
      }
    }
    // Cleared after the stamp; the other way round, a Get in between could start a second refresh.
    self->refreshing_ = false;
  }).detach();
}

Selector::Pick Selector::Get(xlog::Logger& xl) {
  if (cfg_.DnsResolve) maybeRefresh();
  HostList snap = Snapshot();
  auto n = static_cast<uint32_t>(snap->size());
  for (uint32_t i = 0; i < n; ++i) {
    // The counter advances for refused hosts too. With 3 hosts and idx_ at 4, the first try is
    // index 2 and the next index 0. When all n tries are refused, the Pick is empty.
    uint32_t index = (idx_.fetch_add(1) + 1) % n;
    const HostPtr& h = (*snap)[index];
    auto p = h->Allow();
    if (p.err) {
      xl.Warnf("sel.Get, {} is during punish", LogUrl(h->raw));
      continue;
    }
    return Pick{h, RetrySelector(snap, index), p.value};
  }
  return Pick{};
}

// The pointer serves only as a key and is not dereferenced. An entry stays until DelReqHost; left
// behind, it would keep its host alive and match a later request at the same address.
void Selector::SetReqHost(const void* req, HostPtr h) {
  std::unique_lock g(reqHostMu_);
  reqHost_[req] = std::move(h);
}

void Selector::DelReqHost(const void* req) {
  std::unique_lock g(reqHostMu_);
  reqHost_.erase(req);
}

std::pair<HostPtr, bool> Selector::GetReqHost(const void* req) const {
  std::shared_lock g(reqHostMu_);
  auto it = reqHost_.find(req);
  if (it == reqHost_.end()) return {nullptr, false};
  return {it->second, true};
}

}  // namespace vamu::lb
