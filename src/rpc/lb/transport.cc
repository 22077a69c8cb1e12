/*
 * Carries a request to its server, directly or through one of a group of proxies. RoundTrip gives
 * each request a cancellable context, registers it for CancelRequest, and goes through viaProxies
 * when there is a Selector, otherwise straight to dialRetry. viaProxies names the proxy of each
 * attempt in the context, where the engine's proxy callback finds it, and also sends through
 * dialRetry, so dial retries happen inside each proxy attempt. The context lives on until the
 * reply body is closed.
 */
#include "rpc/lb/transport.h"

#include <string>

#include "base/text.h"
#include "foundation/log/log.h"
#include "rpc/lb/request.h"

namespace vamu::lb {

namespace http = base::http;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The address of this array is the context key, not its text, so another array with the same text
// is a different key.
const char kProxyAddr[] = "ProxyAddr";

// The caller's streamed body, shared by the attempts over proxies. It keeps the bytes the
// engine has taken so far (up to a limit), so that after a failed dial, when none of them
// reached a peer, the next attempt can send them again followed by the rest. Its close does
// nothing: the transport closes the caller's body once, at the end.
class ReplayPrefix : public base::ReadCloser {
 public:
  static constexpr size_t kKeep = 64 * 1024;
  explicit ReplayPrefix(std::shared_ptr<base::ReadCloser> b) : b_(std::move(b)) {}
  base::IoResult Read(std::span<char> buf) override {
    if (pos_ < kept_.size()) {
      size_t n = std::min(buf.size(), kept_.size() - pos_);
      std::copy_n(kept_.data() + pos_, n, buf.data());
      pos_ += n;
      return {n, nullptr};
    }
    auto r = b_->Read(buf);
    // Bytes are kept only while the whole prefix fits: with 60 KiB kept, a read of 8 KiB would
    // make 68 KiB and sets overflow_ for good. Reading goes on from the source, but Rewind refuses
    // from then on, because the kept part no longer joins up with what follows.
    if (!overflow_ && kept_.size() + r.n <= kKeep) {
      kept_.append(buf.data(), r.n);
    } else {
      overflow_ = true;
    }
    pos_ = kept_.size();
    return r;
  }
  Error Close() override { return nullptr; }
  // Starts the body again from its first byte; false when too much was taken to keep it.
  bool Rewind() {
    if (overflow_) return false;
    pos_ = 0;
    return true;
  }

 private:
  std::shared_ptr<base::ReadCloser> b_;
  std::string kept_;
  size_t pos_ = 0;
  bool overflow_ = false;
};

// The reply body of a round trip: closing it also releases the round trip's context.
class ReleaseOnClose : public base::ReadCloser {
 public:
  ReleaseOnClose(std::unique_ptr<base::ReadCloser> b, base::CancelFunc release)
      : b_(std::move(b)), release_(std::move(release)) {}
  ~ReleaseOnClose() override { Close(); }
  base::IoResult Read(std::span<char> buf) override { return b_->Read(buf); }
  Error Close() override {
    // An empty release_ marks the body as closed, so the destructor does nothing after an explicit
    // Close. The body is closed first, while its context is still live.
    if (!release_) return nullptr;
    Error err = b_->Close();
    release_();
    release_ = nullptr;
    return err;
  }

 private:
  std::unique_ptr<base::ReadCloser> b_;
  base::CancelFunc release_;
};

}  // namespace

const void* ProxyValueKey() { return kProxyAddr; }

Transport::Transport(TransportConfig cfg, std::shared_ptr<Selector> sel) : cfg_(std::move(cfg)), sel_(std::move(sel)) {
  http::TransportConfig c;
  if (sel_) {
    // One engine transport serves all proxies, so the proxy cannot be fixed here; it is looked up
    // for each request under the key that viaProxies sets.
    c.proxy = [](const base::Context& ctx, const http::Request&) -> Result<std::string> {
      auto p = ctx.ValueAs<std::string>(kProxyAddr);
      if (!p) return base::NewError("can not find proxy host for invalid request");
      return *p;
    };
  } else {
    c.proxy = http::ProxyFromEnvironment;
  }
  c.dialer = http::Dialer{milliseconds(cfg_.DialTimeoutMS), seconds(30)};
  c.tlsHandshakeTimeout = seconds(10);
  c.responseHeaderTimeout = milliseconds(cfg_.RespTimeoutMS);
  c.expectContinueTimeout = milliseconds(cfg_.ExpectContinueTimeoutMS);
  c.maxIdleConnsPerHost = cfg_.MaxIdleConnsPerHost;
  c.disableCompression = cfg_.DisableCompression;
  tr_ = http::NewClientTransport(std::move(c));
}

Result<std::unique_ptr<http::Response>> Transport::dialRetry(const base::Context& ctx, http::Request& req) {
  // Keep what is needed to send again: the body only goes again when it can be made anew.
  http::Request copy;
  // A body without getBody may be partly read after the first try, so such a request gets only
  // one. With DialRetryTimes 2, other requests get up to three round trips.
  bool canRetry = cfg_.DialRetryTimes > 0 && (!req.body || req.getBody);
  if (canRetry) copy = req;
  auto r = tr_->RoundTrip(ctx, req);
  for (int i = 1; i <= cfg_.DialRetryTimes && canRetry; ++i) {
    // Only a dial that timed out is tried again. Other errors and replies go back at once, as does
    // the result when the context has ended.
    if (!r.err || !http::IsDialError(r.err) || !http::IsTimeout(r.err) || ctx.Done()) break;
    log::Warnf("Retry dial, retryTimes: {}, err: {}", i, base::LogCut(base::ErrText(r.err)));
    req = copy;
    if (req.getBody) {
      auto b = req.getBody();
      if (b.err) return b.err;
      req.body = std::move(b.value);
    }
    r = tr_->RoundTrip(ctx, req);
  }
  return r;
}

Result<std::unique_ptr<http::Response>> Transport::RoundTrip(const base::Context& ctx, http::Request& req) {
  auto xl = xlog::FromContextSafe(ctx);
  // The path only: a query may carry a signed URL's token.
  xl->Debug("RoundTrip: start", base::LogCut(req.url.host), base::LogCut(req.url.EscapedPath()));
  auto [cctx, cancel] = base::WithCancel(ctx);
  {
    // The key is the address of req, so CancelRequest must be given the same object, not a copy.
    // The entry is gone once RoundTrip returns; from then on closing the reply body releases the
    // context.
    std::lock_guard g(cancelMu_);
    inFlight_[&req] = cancel;
  }
  Result<std::unique_ptr<http::Response>> r = sel_ ? viaProxies(cctx, req, *xl) : dialRetry(cctx, req);
  {
    std::lock_guard g(cancelMu_);
    inFlight_.erase(&req);
  }
  if (r.err) {
    cancel();
  } else {  // the body is read under the round trip's context: release it with the body
    r.value->body = std::make_unique<ReleaseOnClose>(std::move(r.value->body), cancel);
  }
  xl->Debug("RoundTrip: done", base::LogCut(base::ErrText(r.err)));
  return r;
}

void Transport::CancelRequest(const http::Request& req) {
  base::CancelFunc c;
  {
    std::lock_guard g(cancelMu_);
    auto it = inFlight_.find(&req);
    if (it == inFlight_.end()) return;
    c = it->second;
  }
  // Called on a copy and outside the lock, so that whatever cancelling sets off does not run while
  // cancelMu_ is held.
  c();
}

Result<std::unique_ptr<http::Response>> Transport::viaProxies(const base::Context& ctx, http::Request& req,
                                                              xlog::Logger& xl) {
  auto first = sel_->Get(xl);
  if (!first.host) {
    xl.Error("get proxy failed:", ErrServiceNotAvailable());
    // No attempt will take the body over, so it is closed here.
    if (req.body) req.body->Close();
    req.body.reset();
    return Error(std::make_shared<ProxyError>(ErrServiceNotAvailable()));
  }
  // Taken out of req so that base carries no body and each attempt is given its own. A streamed
  // body without getBody stays here, wrapped by once, and closeAtEnd closes it on return; a body
  // handed to an attempt is reset and is not closed twice.
  std::shared_ptr<base::ReadCloser> body = std::move(req.body);
  auto once = body && !req.getBody ? std::make_shared<ReplayPrefix>(body) : nullptr;
  struct CloseAtEnd {
    std::shared_ptr<base::ReadCloser>& b;
    ~CloseAtEnd() {
      if (b) b->Close();
    }
  } closeAtEnd{body};

  HostPtr proxy = first.host;
  breaker::PromisePtr promise = first.promise;
  RetrySelector retry = std::move(first.retry);
  uint32_t tries = sel_->GetTryTimes();
  http::Request base = req;
  for (uint32_t i = 0;; ++i) {
    xl.Debug("RoundTrip: with proxy", LogUrl(proxy->raw));
    http::Request attempt = base;
    if (i > 0 && base.getBody) {
      auto b = base.getBody();
      if (b.err) return b.err;
      attempt.body = std::move(b.value);
    } else if (once) {
      attempt.body = once;
    } else {
      attempt.body = body;
      body.reset();  // sent once: the engine closes it
    }
    auto pctx = base::WithValue(ctx, kProxyAddr, std::make_shared<const std::string>(proxy->raw));
    auto r = dialRetry(pctx, attempt);
    int code = r.err ? 0 : r.value->statusCode;
    if (r.err) r.err = std::make_shared<ProxyError>(r.err);
    // ctx is the context made in RoundTrip, so CancelRequest ends up here too. The promise is
    // accepted because a cancelled call says nothing about the proxy.
    if (ctx.Done()) {
      if (promise) promise->Accept();
      return r;
    }
    proxy->HandlePromise(xl, promise, code, r.err);
    if (!cfg_.ShouldReproxy(code, r.err)) return r;
    xl.Warn("retry proxy, times: ", i, "code: ", code, "err: ", base::LogCut(base::ErrText(r.err)));
    // The order matters: Rewind is tried only after a dial error, when no byte has reached a peer.
    // After any other failure a streamed body may be partly sent and cannot go again.
    bool replayable = !once || (http::IsDialError(r.err) && once->Rewind());
    if (!replayable) {
      xl.Warnf("can not retry body of length {}: {}", base.contentLength, base::LogCut(base::ErrText(r.err)));
      return r;
    }
    if (i + 1 >= tries) {
      xl.Debug("no more try");
      return r;
    }
    auto next = retry.Get(xl);
    if (!next.first) {
      xl.Error("get retry proxy failed:", ErrServiceNotAvailable());
      xl.Debug("no more try");
      return r;
    }
    // Dropped only once another proxy is certain; the returns above hand the last reply to the
    // caller unread.
    if (!r.err) http::DrainAndClose(*r.value);
    proxy = next.first;
    promise = next.second;
  }
}

std::shared_ptr<Transport> NewTransport(TransportConfig* cfg) {
  auto t = NewTransportChecked(cfg);
  // For callers that cannot handle an error: a bad proxy list or a failed first resolution panics
  // here.
  if (t.err) log::Panicf("{}", t.err);
  return std::move(t.value);
}

base::Result<std::shared_ptr<Transport>> NewTransportChecked(TransportConfig* in) {
  TransportConfig fresh;
  // With a config given, the defaults below are written into the caller's own object; with null
  // they go into fresh.
  TransportConfig& cfg = in ? *in : fresh;
  if (cfg.DialTimeoutMS == 0) cfg.DialTimeoutMS = 2000;
  if (cfg.FailRetryIntervalS == 0) cfg.FailRetryIntervalS = -1;
  if (cfg.MaxFails == 0) cfg.MaxFails = 1;
  if (cfg.MaxFailsPeriodS <= 0) cfg.MaxFailsPeriodS = 1;  // below 0 is taken as 0
  if (!cfg.ShouldReproxy) cfg.ShouldReproxy = ShouldReproxy;
  std::shared_ptr<Selector> sel;
  if (!cfg.Proxys.empty()) {
    SelectorConfig sc;
    sc.TryTimes = cfg.TryTimes;
    sc.DnsResolve = cfg.DnsResolve;
    sc.DnsCacheTimeS = cfg.DnsCacheTimeS;
    sc.LookUpHost = cfg.LookupHost;
    sc.BreakerConfig = PunishmentBreaker(cfg.BreakerConfig, cfg.FailRetryIntervalS, cfg.MaxFails, cfg.MaxFailsPeriodS);
    // By default the breaker counts the same outcomes that make viaProxies move to another proxy.
    // It comes after PunishmentBreaker, which may be what enables the breaker.
    if (sc.BreakerConfig.BreakerEnable && !sc.BreakerConfig.ShouldBreak) sc.BreakerConfig.ShouldBreak = cfg.ShouldReproxy;
    auto s = Selector::New(cfg.Proxys, std::move(sc));
    if (s.err) return base::Wrap(s.err, "NewTransport");
    sel = std::move(s.value);
    std::string list;
    for (const auto& p : cfg.Proxys) list += (list.empty() ? "" : " ") + LogUrl(p);
    log::Debugf("NewTransport with proxys [{}]", list);
  }
  return std::make_shared<Transport>(cfg, std::move(sel));
}

const std::shared_ptr<Transport>& DefaultTransport() {
  // Built on first use, once even when threads race for it. Without proxies in the config no
  // Selector is made, so the proxy comes from the environment.
  static const std::shared_ptr<Transport> t = NewTransport(nullptr);
  return t;
}

}  // namespace vamu::lb
