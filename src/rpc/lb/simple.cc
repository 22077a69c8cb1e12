/*
 * Runs one call against a group of hosts, moving to another host while the retry rule asks for it.
 * Simple::New fills in defaults, chooses the transport and builds the Selector. DoWithHostRet
 * draws a first host from that Selector, joins its base URL with the caller's path, sends a copy
 * of the request, and takes further hosts from the RetrySelector that came with the pick. A
 * breaker promise is settled at once when an attempt fails, is retried or is cancelled, and
 * through the BodyReader callback when a reply is handed out.
 */
#include "rpc/lb/simple.h"

#include <chrono>

#include "base/text.h"
#include "foundation/io/reader.h"
#include "foundation/log/log.h"
#include "rpc/lb/body_reader.h"
#include "rpc/lb/transport.h"

namespace vamu::lb {

namespace http = base::http;

namespace {

constexpr auto kTrackThreshold = std::chrono::milliseconds(20);
const std::string kRoot = "/";

// The attempt's body over the caller's replayable body, read from offset 0; closing it leaves
// the caller's body alone.
class NopReadAtCloser : public base::ReadCloser {
 public:
  explicit NopReadAtCloser(std::shared_ptr<base::ReaderAt> src) : src_(std::move(src)), r_(*src_, 0) {}
  base::IoResult Read(std::span<char> buf) override { return r_.Read(buf); }
  Error Close() override { return nullptr; }

 private:
  // Must stay before r_: members are built in declaration order and r_ is initialised from *src_.
  // Each attempt has its own r_, so a resend starts at offset 0 whatever was read before.
  std::shared_ptr<base::ReaderAt> src_;
  io::Reader r_;
};

// The caller's once-only body; closing it leaves it to the caller.
class NopReadCloser : public base::ReadCloser {
 public:
  explicit NopReadCloser(std::shared_ptr<base::Reader> src) : src_(std::move(src)) {}
  base::IoResult Read(std::span<char> buf) override { return src_->Read(buf); }
  Error Close() override { return nullptr; }

 private:
  std::shared_ptr<base::Reader> src_;
};

std::string_view WithoutScheme(std::string_view raw) {
  if (raw.starts_with("http://")) return raw.substr(7);
  if (raw.starts_with("https://")) return raw.substr(8);
  return raw;
}

// The attempt's URL: the host's base URL followed by the caller's path and query, as the text
// base + uri would parse; built from the parsed parts when that is plain, parsed otherwise.
Error JoinUrl(const Host& h, const base::url::Url& caller, const std::string& uri, base::url::Url& out) {
  if (!h.url.opaque.empty() || !caller.opaque.empty() || !h.url.rawQuery.empty() || h.url.forceQuery ||
      !h.url.fragment.empty() || h.url.scheme.empty()) {
    auto u = base::url::Parse(h.raw + uri);
    if (u.err) return u.err;
    out = std::move(u.value);
    return nullptr;
  }
  out.scheme = h.url.scheme;
  out.user = h.url.user;
  out.host = h.url.host;
  const std::string& tail = caller.path.empty() ? kRoot : caller.path;
  if (h.url.rawPath.empty() && caller.rawPath.empty()) {
    out.path = h.url.path + tail;
    out.rawPath.clear();
  } else {
    // One escaped path makes rawPath necessary for the whole: base /a%2Fb and caller /c give path
    // /a/b/c, and only rawPath /a%2Fb/c still tells the escaped slash from the separators.
    out.path = h.url.path + tail;
    out.rawPath = h.url.EscapedPath() + (caller.path.empty() ? kRoot : caller.EscapedPath());
  }
  out.rawQuery = caller.rawQuery;
  out.forceQuery = caller.forceQuery;
  out.fragment.clear();
  out.opaque.clear();
  return nullptr;
}

}  // namespace

bool IsCancelled(const Context& ctx, const Request& req) { return ctx.Done() || req.req.ctx.Done(); }

Result<std::shared_ptr<Simple>> Simple::New(Config& c, TransportPtr transport) {
  // PunishmentBreaker adds a breaker only for an interval above 0, so an unset interval leaves
  // punishment off.
  if (c.FailRetryIntervalS == 0) c.FailRetryIntervalS = -1;
  if (!c.ShouldRetry) c.ShouldRetry = ShouldRetry;
  if (c.MaxFails == 0) c.MaxFails = 1;
  if (c.MaxFailsPeriodS <= 0) c.MaxFailsPeriodS = 1;  // below 0 is taken as 0
  if (!transport) {
    if (c.Transport) {
      auto t = NewTransportChecked(&*c.Transport);
      if (t.err) return t.err;
      transport = std::move(t.value);
    } else {
      transport = DefaultTransport();
    }
  }
  auto g = std::make_shared<Simple>();
  g->http = std::make_shared<http::Client>();
  g->http->transport = std::move(transport);
  g->http->timeout = std::chrono::milliseconds(c.ClientTimeoutMS);
  g->client = rpc::CtxClient(g->http, nullptr);

  SelectorConfig sc;
  sc.TryTimes = c.TryTimes;
  sc.DnsResolve = c.DnsResolve;
  sc.DnsCacheTimeS = c.DnsCacheTimeS;
  sc.BreakerConfig = PunishmentBreaker(c.BreakerConfig, c.FailRetryIntervalS, c.MaxFails, c.MaxFailsPeriodS);
  sc.LookUpHost = c.LookupHost;
  sc.Clock = c.Clock;
  auto s = Selector::New(c.Hosts, std::move(sc));
  if (s.err) return s.err;
  g->sel = std::move(s.value);
  // Copied with the defaults in place, since DoWithHostRet calls cfg.ShouldRetry without testing
  // it.
  g->cfg = c;
  return g;
}

Simple::Outcome Simple::DoWithHostRet(const Context& ctx, Request& req) const {
  xlog::LoggerPtr xl = xlog::FromContextSafe(ctx);
  req.req.header.Set("X-Reqid", xl->ReqId());
  const std::string uri = req.req.url.RequestURI();
  const std::string callerHost = !req.req.host.empty() ? req.req.host : req.req.url.host;
  // Copied after X-Reqid is set, so the attempts carry it. There is one copy per call: what
  // changes in it besides URL, Host and body stays for the next attempt.
  http::Request attempt = req.req;
  Outcome out;
  xl->Debug("simple.DoWithHostRet: start", base::LogCut(base::url::LoggableUrl(uri)));

  auto pick = sel->Get(*xl);
  if (!pick.host) {
    out.err = ErrServiceNotAvailable();
    xl->Error("simple.DoWithHostRet: get host", out.err);
    xl->Debug("simple.DoWithHostRet: done", base::LogCut(base::ErrText(out.err)));
    return out;
  }
  base::Clock& clock = cfg.Clock ? *cfg.Clock : base::RealClock();
  const auto start = clock.SteadyNow();
  const HostPtr first = pick.host;
  // The destructor runs on each return below, so the time covers the whole loop, retries included,
  // and is booked under the first host even when another one answered. A call of 25 ms is
  // profiled, one of 19 ms is not.
  struct Track {
    const Outcome& out;
    base::Clock& clock;
    base::Clock::Steady::time_point start;
    const HostPtr& first;
    xlog::Logger& xl;
    ~Track() {
      auto d = clock.SteadyNow() - start;
      if (d >= kTrackThreshold) {
        xl.Xprof2(std::string("lb.v2.2/").append(WithoutScheme(LogUrl(first->raw))),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(d), out.err);
      }
      xl.Debug("simple.DoWithHostRet: done", base::LogCut(base::ErrText(out.err)));
    }
  } track{out, clock, start, first, *xl};

  HostPtr h = pick.host;
  breaker::PromisePtr promise = std::move(pick.promise);
  RetrySelector& retry = pick.retry;
  const uint32_t tries = sel->GetTryTimes();
  int prevCode = 0;
  Error prevErr;
  for (uint32_t i = 0;; ++i) {
    if (Error err = JoinUrl(*h, req.req.url, uri, attempt.url)) {
      h->HandlePromise(*xl, promise, 0, err);
      out.err = err;
      return out;
    }
    // The caller's Host wins over the name pinned by DNS, which in turn wins over the host in the
    // attempt's URL.
    if (!callerHost.empty()) {
      attempt.host = callerHost;
    } else if (!h->host.empty() && cfg.DnsResolve && !cfg.LookupHostNotHoldHost) {
      attempt.host = h->host;
    } else {
      attempt.host = !attempt.url.host.empty() ? attempt.url.host : h->raw;
    }
    if (req.Body) {
      auto src = req.Body;
      attempt.body = std::make_shared<NopReadAtCloser>(src);
      attempt.getBody = [src]() -> Result<std::shared_ptr<base::ReadCloser>> {
        return std::shared_ptr<base::ReadCloser>(std::make_shared<NopReadAtCloser>(src));
      };
    } else if (req.OnceBody) {
      attempt.body = std::make_shared<NopReadCloser>(req.OnceBody);
      // The copied request may bring a getBody along; without this, the transport could take a
      // once-only body for one it can make anew.
      attempt.getBody = nullptr;
    } else {
      attempt.body = nullptr;
    }
    if (log::Std().level() <= log::Ldebug) {
      xl->Debug("simple.DoWithHostRet: with host", base::LogCut(base::url::LoggableUrl(attempt.url)),
                base::LogCut(attempt.host));
    }
    if (req.Alter) {
      if (Error err = req.Alter(ctx, static_cast<int>(i), attempt, prevCode, prevErr)) {
        if (promise) promise->Accept();  // the caller refused; nothing reached the host
        out.err = err;
        return out;
      }
    }
    auto r = client.Do(ctx, attempt);
    out.host = h->raw;
    out.code = r.err ? 0 : r.value->statusCode;
    out.err = r.err;
    out.resp = std::move(r.value);
    prevCode = out.code;
    prevErr = out.err;

    // Tested before ShouldRetry: a call that has ended must not go to another host, and its
    // promise is accepted whatever the error, so that the cancellation does not count against this
    // host.
    if (IsCancelled(ctx, req)) {
      xl->Info("request canceled, err: ", base::LogCut(base::ErrText(out.err)));
      if (promise) promise->Accept();
      return out;
    }
    bool again = !req.OnceBody && cfg.ShouldRetry(out.code, out.err);
    if (!again) {
      // A final reply is not settled by its status yet, since reading the body can still end in a
      // ban error, which rejects the promise. The callback holds h, promise and xl by value
      // because it can run after this call has returned.
      if (out.resp && (promise || cfg.SpeedLimit.BanHostBelowBps > 0)) {
        int code = out.code;
        out.resp->body = std::make_unique<BodyReader>(
            xl, cfg.SpeedLimit, std::move(out.resp->body), h->raw,
            [h, promise, xl, code](const Error& banErr) {
              if (promise && banErr) {
                promise->Reject(log::Format("reqid: {}, {}", xl->ReqId(), banErr));
              } else {
                h->HandlePromise(*xl, promise, code, nullptr);
              }
            },
            cfg.Clock);
      } else if (!out.resp) {
        h->HandlePromise(*xl, promise, out.code, out.err);
      }
      return out;
    }
    xl->Warn("simple.DoWithHostRet: retry host, times: ", i, "code: ", out.code,
             "err: ", base::LogCut(base::ErrText(out.err)), "host:", base::LogCut(base::url::LoggableUrl(attempt.url)));
    h->HandlePromise(*xl, promise, out.code, out.err);
    // tries counts the first attempt too: with 3 the loop ends at i == 2, and with 0 one attempt
    // is still made.
    if (i + 1 >= tries) {
      xl->Debug("simple.DoWithHostRet: no more try", LogUrl(h->raw), i);
      return out;
    }
    // Drawn before the old reply is dropped, so that the caller still gets that reply, unread,
    // when no host is left.
    auto next = retry.Get(*xl);
    if (!next.first) {
      xl->Error("simple.DoWithHostRet: get retry host", ErrServiceNotAvailable());
      xl->Debug("simple.DoWithHostRet: no more try", LogUrl(h->raw), i);
      return out;
    }
    if (out.resp) http::DrainAndClose(*out.resp);
    out.resp.reset();
    h = std::move(next.first);
    promise = std::move(next.second);
  }
}

}  // namespace vamu::lb
