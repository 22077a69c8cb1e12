/*
 * Builds a client over one or two host groups and routes its calls through them. The call variants
 * turn their arguments into a Request in send or sendOnce, which hand it to DoWithHostRet; that
 * tries the primary group, then the failover group if there is one and the outcome allows it.
 * Variants with a Ret pass the reply on to decode, the others return it unread. Copies of a client
 * share one ClientState, which Build fills completely before the first handle exists, so the calls
 * read it without a lock.
 */
#include "rpc/lb/client.h"

#include <algorithm>

#include "base/text.h"
#include "foundation/log/log.h"
#include "rpc/lb/simple.h"

namespace vamu::lb {

namespace http = base::http;

// Shared by the copies of a CtxClient. The pointers and the policy are not changed after Build; a
// host update goes through a group's selector instead.
struct ClientState {
  std::shared_ptr<Simple> client;
  // Null when no failover settings were given or they list no hosts. The breaker is then null as
  // well, even if the policy enables it, because a refused call would have nowhere to go.
  std::shared_ptr<Simple> failover;
  breaker::BreakerPtr breaker;  // the default breaker in front of the primary group
  FailoverPolicy policy;
};

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kJsonType = "application/json";

// Host and reply are carried over next to the error, so a caller can still tell which host a
// failed call ended on.
Result<HostReply> ToResult(Simple::Outcome o) {
  return Result<HostReply>(HostReply{std::move(o.host), std::move(o.resp)}, std::move(o.err));
}

// The body sent once by a streamed call: the call closes it when it ends.
class CloseAfter {
 public:
  // Holds its own reference, so the body stays alive until the destructor has closed it, on
  // whichever path the call returns. A null body is accepted and skipped.
  explicit CloseAfter(std::shared_ptr<base::ReadCloser> b) : b_(std::move(b)) {}
  ~CloseAfter() {
    if (b_) b_->Close();
  }

 private:
  std::shared_ptr<base::ReadCloser> b_;
};

// The longest name that DNS carries (its final dot aside).
constexpr size_t kMaxHostNameBytes = 253;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Whether the text after the URL's "<scheme>://" begins with a scheme and "://" of its own.
bool HasSecondScheme(std::string_view raw) {
  const size_t sep = raw.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = raw.substr(sep + 3);
  if (rest.empty() || !IsLetter(rest[0])) return false;
  size_t n = 1;
  while (n < rest.size() && IsSchemeChar(rest[n])) ++n;
  return rest.substr(n).starts_with("://");
}

}  // namespace

// ---- construction -----------------------------------------------------------------------

Error CheckHost(std::string_view host) {
  auto u = ParseHost(host);
  if (u.err) return u.err;
  std::string_view why;
  std::string name = u.value.Hostname();
  // One final dot is dropped before the tests, so a name of 253 bytes plus its dot passes, while a
  // host of just "." becomes empty and is refused below.
  if (name.ends_with('.')) name.pop_back();
  if ((u.value.scheme != "http" && u.value.scheme != "https") || name.empty()) {
    why = "not an http or https URL with a host";
  } else if (name.size() > kMaxHostNameBytes) {
    why = "a host name longer than 253 bytes";
  } else if (HasSecondScheme(host)) {
    why = "a second scheme after the first";
  } else {
    return nullptr;
  }
  return base::NewError("invalid host " + base::Quote(LogUrl(host)) + ": " + std::string(why));
}

// Stops at the first bad host, so the error names one host even if several are wrong. It has the
// same signature as ParseHosts because Build takes either of them as its checkHosts argument.
Error CheckHosts(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return base::NewError("client hosts should not be empty");
  for (const auto& h : hosts) {
    if (Error err = CheckHost(h)) return err;
  }
  return nullptr;
}

namespace {

// Whether every host of a list parses: what the client needs to be built at all.
Error ParseHosts(const std::vector<std::string>& hosts) {
  // Looser than CheckHosts: a host with another scheme or an overlong name passes as long as it
  // parses.
  if (hosts.empty()) return base::NewError("client hosts should not be empty");
  for (const auto& h : hosts) {
    if (auto u = ParseHost(h); u.err) return u.err;
  }
  return nullptr;
}

// The client over the groups' hosts, each group's list passed by checkHosts first.
Result<CtxClient> Build(Config& client, Config* failover, TransportPtr clientTr, TransportPtr failoverTr,
                        FailoverPolicy* policy, Error (*checkHosts)(const std::vector<std::string>&)) {
  // Nothing is made until the primary list has passed. Any later error returns before a CtxClient
  // is made, and the partly filled state is freed with its last reference.
  if (Error err = checkHosts(client.Hosts)) return err;
  auto s = std::make_shared<ClientState>();
  auto primary = Simple::New(client, std::move(clientTr));
  if (primary.err) return primary.err;
  s->client = std::move(primary.value);
  FailoverPolicy fresh;
  // With a policy from the caller, p refers to that record, so the defaults set below are written
  // into it. Without one they go into a local record that lasts until the copy at the end.
  FailoverPolicy& p = policy ? *policy : fresh;
  if (failover && !failover->Hosts.empty()) {
    if (Error err = checkHosts(failover->Hosts)) return err;
    auto second = Simple::New(*failover, std::move(failoverTr));
    if (second.err) return second.err;
    s->failover = std::move(second.value);
    // DoWithHostRet calls ShouldFailover, and with a breaker also ShouldBreak, without testing for
    // an empty one, so both must be filled in before the policy is copied into the state.
    // Functions that the caller has set are kept.
    if (!p.ShouldFailover) p.ShouldFailover = ShouldFailover;
    if (p.BreakerConfig.BreakerEnable) {
      if (!p.BreakerConfig.ShouldBreak) {
        // The listed codes extend the default rule and do not replace it: with BreakerCode {404},
        // a 404 breaks whatever its error, and other codes are left to ShouldBreak. The list is
        // captured by value, so a later change to the caller's BreakerCode does not alter this
        // rule.
        p.BreakerConfig.ShouldBreak = [codes = p.BreakerConfig.BreakerCode](int code, const Error& err) {
          return std::find(codes.begin(), codes.end(), code) != codes.end() || ShouldBreak(code, err);
        };
      }
      s->breaker = NewBreaker(p.BreakerConfig.BreakerName, p.BreakerConfig);
    }
  }
  // A copy taken after the defaults are in place; later edits of the caller's policy record do not
  // replace the functions or settings held here.
  s->policy = p;
  return CtxClient(std::move(s));
}

}  // namespace

// Differs from NewCtxClientWithFailover in two ways: the stricter CheckHosts is used for both
// groups, and an error is returned to the caller.
Result<CtxClient> NewCtxClientWithFailoverChecked(Config& client, Config* failover, TransportPtr clientTr,
                                                  TransportPtr failoverTr, FailoverPolicy* policy) {
  return Build(client, failover, std::move(clientTr), std::move(failoverTr), policy, CheckHosts);
}

Result<CtxClient> NewCtxClientChecked(Config& cfg, TransportPtr transport) {
  return NewCtxClientWithFailoverChecked(cfg, nullptr, std::move(transport), nullptr, nullptr);
}

Result<Client> NewChecked(Config& cfg, TransportPtr transport) {
  auto c = NewCtxClientChecked(cfg, std::move(transport));
  if (c.err) return c.err;
  return Client(std::move(c.value));
}

CtxClient NewCtxClientWithFailover(Config& client, Config* failover, TransportPtr clientTr, TransportPtr failoverTr,
                                   FailoverPolicy* policy) {
  auto c = Build(client, failover, std::move(clientTr), std::move(failoverTr), policy, ParseHosts);
  // Panicf does not come back, so the move below is reached only with a client that was built.
  if (c.err) log::Panicf("{}", c.err);
  return std::move(c.value);
}

CtxClient NewCtxClient(Config& cfg, TransportPtr transport) {
  return NewCtxClientWithFailover(cfg, nullptr, std::move(transport), nullptr, nullptr);
}

Client New(Config& cfg, TransportPtr transport) { return Client(NewCtxClient(cfg, std::move(transport))); }

Client NewWithFailover(Config& client, Config* failover, TransportPtr clientTr, TransportPtr failoverTr,
                       FailoverPolicy* policy) {
  return Client(NewCtxClientWithFailover(client, failover, std::move(clientTr), std::move(failoverTr), policy));
}

// ---- the call ---------------------------------------------------------------------------

Result<HostReply> CtxClient::DoWithHostRet(const Context& ctx, Request& req) const {
  // Needs a client that came from a constructor function; a default-made handle has no state to
  // read, which its bool operator tells.
  const ClientState& s = *s_;
  // With a single group its outcome is final. Cancellation changes just the log here, not the
  // result.
  if (!s.failover) {
    auto o = s.client->DoWithHostRet(ctx, req);
    if (IsCancelled(ctx, req)) {
      xlog::FromContextSafe(ctx)->Info("DoCtxWithHostRet: request canceled, err: ", o.err);
    }
    return ToResult(std::move(o));
  }

  xlog::LoggerPtr xl = xlog::FromContextSafe(ctx);
  Simple::Outcome primary;
  bool usePrimary = true;
  breaker::PromisePtr promise;
  if (s.breaker) {
    auto p = s.breaker->Allow();
    // A refusal by the breaker skips the primary group altogether and leaves promise null, so the
    // call goes straight to the failover group without asking ShouldFailover.
    if (p.err) {
      xl->Warnf("meet default breaker {}: {}", s.breaker->Name(), p.err);
      usePrimary = false;
    } else {
      promise = std::move(p.value);
    }
  }
  if (usePrimary) {
    primary = s.client->DoWithHostRet(ctx, req);
    // Tested before the breaker and failover rules, because a call the caller gave up says nothing
    // about the health of the group: the promise is accepted, and no second group is tried for a
    // result nobody waits for.
    if (IsCancelled(ctx, req)) {
      xl->Info("DoWithHostRet: request canceled, err: ", primary.err);
      if (promise) promise->Accept();
      return ToResult(std::move(primary));
    }
    if (promise) {
      // A granted promise is settled exactly once, here or in the cancelled case above. Breaking
      // and failing over are separate decisions: an outcome can count against the breaker and
      // still be returned to the caller, or fail over without counting.
      if (s.policy.BreakerConfig.ShouldBreak(primary.code, primary.err)) {
        xl->Warnf("default breaker {} reject: code: {}, err: {}", s.breaker->Name(), primary.code, primary.err);
        promise->Reject(log::Format("reqid:{}, code:{}, err:{}", xl->ReqId(), primary.code, primary.err));
      } else {
        promise->Accept();
      }
    }
    if (!s.policy.ShouldFailover(primary.code, primary.err)) return ToResult(std::move(primary));
    // A once-only body goes to the failover group only when the primary group did not send it.
    if (req.OnceBody && !primary.host.empty()) return ToResult(std::move(primary));
  }
  // The caller will see only the failover group's reply, so this one has to be finished here;
  // otherwise its connection would stay tied to an unread body. There is none if the breaker
  // refused or the exchange failed.
  if (primary.resp) http::DrainAndClose(*primary.resp);
  xl->Warn("try failover client");
  // The failover outcome replaces the primary one entirely: if both groups fail, the caller gets
  // the second error.
  return ToResult(s.failover->DoWithHostRet(ctx, req));
}

Result<ResponsePtr> CtxClient::Do(const Context& ctx, Request& req) const {
  auto r = DoWithHostRet(ctx, req);
  return Result<ResponsePtr>(std::move(r.value.resp), std::move(r.err));
}

// ---- call variants ----------------------------------------------------------------------

Result<HostReply> CtxClient::send(const Context& ctx, std::string_view method, std::string_view url,
                                  std::string_view bodyType, std::shared_ptr<base::ReaderAt> body,
                                  int64_t length) const {
  // Noted before the move into the request, after which body would be null and the length would
  // never be set.
  bool hasBody = body != nullptr;
  // The request is made with an empty context; the call's own ctx goes to DoWithHostRet, which
  // checks both for cancellation.
  auto req = NewRequestWithContext(Context(), method, url, std::move(body));
  if (req.err) return req.err;
  if (!bodyType.empty()) req.value.req.header.Set("Content-Type", std::string(bodyType));
  // A length is set only with a body, so the 0 passed by the calls without one is ignored.
  if (hasBody) req.value.req.contentLength = length;
  return DoWithHostRet(ctx, req.value);
}

Result<HostReply> CtxClient::sendOnce(const Context& ctx, std::string_view method, std::string_view url,
                                      std::string_view bodyType, std::shared_ptr<base::ReadCloser> body,
                                      int64_t length) const {
  // Declared first so that it is destroyed last, after the request that uses the stream. It also
  // closes the body when the request cannot be made, so a caller never has to close it after an
  // error.
  CloseAfter closer(body);
  // Passed as a copy, not moved, since body is tested again below.
  auto req = NewReaderRequestWithContext(Context(), method, url, body);
  if (req.err) return req.err;
  if (!bodyType.empty()) req.value.req.header.Set("Content-Type", std::string(bodyType));
  if (body) req.value.req.contentLength = length;
  return DoWithHostRet(ctx, req.value);
}

// An error from sending wins and ret is not touched. Without an error the reply must be set, as it
// is dereferenced unchecked.
Error CtxClient::decode(const Context& ctx, Ret ret, Result<HostReply> r) const {
  if (r.err) return r.err;
  return rpc::CtxCallRetWithDecoder(ctx, ret, *r.value.resp, rpc::DefaultJsonDecoder());
}

namespace {
// Drops the host for the variants that return just the reply; a reply that came with an error is
// kept beside it.
Result<ResponsePtr> Reply(Result<HostReply> r) { return Result<ResponsePtr>(std::move(r.value.resp), std::move(r.err)); }
}  // namespace

Result<ResponsePtr> CtxClient::Get(const Context& ctx, std::string_view url) const {
  return Reply(send(ctx, "GET", url, "", nullptr, 0));
}
Result<ResponsePtr> CtxClient::Head(const Context& ctx, std::string_view url) const {
  return Reply(send(ctx, "HEAD", url, "", nullptr, 0));
}
Result<ResponsePtr> CtxClient::Delete(const Context& ctx, std::string_view url) const {
  return Reply(send(ctx, "DELETE", url, "", nullptr, 0));
}
Result<ResponsePtr> CtxClient::PostEx(const Context& ctx, std::string_view url) const {
  return Reply(send(ctx, "POST", url, "", nullptr, 0));
}
Result<HostReply> CtxClient::PostWithHostRet(const Context& ctx, std::string_view url, std::string_view bodyType,
                                             std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return send(ctx, "POST", url, bodyType, std::move(body), bodyLength);
}
Result<HostReply> CtxClient::PutWithHostRet(const Context& ctx, std::string_view url, std::string_view bodyType,
                                            std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return send(ctx, "PUT", url, bodyType, std::move(body), bodyLength);
}
Result<ResponsePtr> CtxClient::PostWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                                        std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return Reply(send(ctx, "POST", url, bodyType, std::move(body), bodyLength));
}
// Takes the same path as PostWith, whose length is 64 bits wide too.
Result<ResponsePtr> CtxClient::PostWith64(const Context& ctx, std::string_view url, std::string_view bodyType,
                                          std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return Reply(send(ctx, "POST", url, bodyType, std::move(body), bodyLength));
}
Result<ResponsePtr> CtxClient::PutWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                                       std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return Reply(send(ctx, "PUT", url, bodyType, std::move(body), bodyLength));
}
// The type of the body pointer picks the overload, and with it whether the body can be sent again:
// a ReadCloser goes through sendOnce. A bare nullptr fits both overloads equally and does not
// compile.
Result<ResponsePtr> CtxClient::PostWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                                        std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const {
  return Reply(sendOnce(ctx, "POST", url, bodyType, std::move(body), bodyLength));
}
Result<ResponsePtr> CtxClient::PutWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                                       std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const {
  return Reply(sendOnce(ctx, "PUT", url, bodyType, std::move(body), bodyLength));
}
Result<ResponsePtr> CtxClient::PostWithForm(const Context& ctx, std::string_view url,
                                            const base::url::Values& form) const {
  std::string b = form.Encode();
  // The size is taken in a statement of its own because the order in which arguments are evaluated
  // is not fixed: next to std::move(b) in one call, it could be read from an emptied string.
  auto n = static_cast<int64_t>(b.size());
  return Reply(send(ctx, "POST", url, kFormType, NewBytesBody(std::move(b)), n));
}
Result<HostReply> CtxClient::PostWithJsonAndHostRet(const Context& ctx, std::string_view url, JsonBody data) const {
  auto b = data.Encode();
  // A value that cannot be encoded fails here, before any host is tried, so the result has an
  // error and an empty host.
  if (b.err) return b.err;
  auto n = static_cast<int64_t>(b.value.size());
  return send(ctx, "POST", url, kJsonType, NewBytesBody(std::move(b.value)), n);
}
Result<ResponsePtr> CtxClient::PostWithJson(const Context& ctx, std::string_view url, JsonBody data) const {
  return Reply(PostWithJsonAndHostRet(ctx, url, data));
}

Error CtxClient::Call(const Context& ctx, Ret ret, std::string_view url) const {
  return decode(ctx, ret, send(ctx, "POST", url, "", nullptr, 0));
}
Error CtxClient::GetCall(const Context& ctx, Ret ret, std::string_view url) const {
  return decode(ctx, ret, send(ctx, "GET", url, "", nullptr, 0));
}
Error CtxClient::GetCallWithForm(const Context& ctx, Ret ret, std::string_view url,
                                 const base::url::Values& form) const {
  std::string u(url);
  // Extends a query that is already there: "/a" with k=v becomes "/a?k=v", and "/a?x=1" becomes
  // "/a?x=1&k=v".
  u += u.find('?') == std::string::npos ? '?' : '&';
  u += form.Encode();
  return GetCall(ctx, ret, u);
}
Error CtxClient::DeleteCall(const Context& ctx, Ret ret, std::string_view url) const {
  return decode(ctx, ret, send(ctx, "DELETE", url, "", nullptr, 0));
}
Error CtxClient::CallWith(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                          std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return decode(ctx, ret, send(ctx, "POST", url, bodyType, std::move(body), bodyLength));
}
Error CtxClient::CallWith64(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                            std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return decode(ctx, ret, send(ctx, "POST", url, bodyType, std::move(body), bodyLength));
}
Error CtxClient::CallWith(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                          std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const {
  return decode(ctx, ret, sendOnce(ctx, "POST", url, bodyType, std::move(body), bodyLength));
}
Error CtxClient::CallWithForm(const Context& ctx, Ret ret, std::string_view url,
                              const base::url::Values& form) const {
  std::string b = form.Encode();
  auto n = static_cast<int64_t>(b.size());
  return decode(ctx, ret, send(ctx, "POST", url, kFormType, NewBytesBody(std::move(b)), n));
}
Error CtxClient::CallWithJson(const Context& ctx, Ret ret, std::string_view url, JsonBody data) const {
  return decode(ctx, ret, PostWithJsonAndHostRet(ctx, url, data));
}
Result<std::string> CtxClient::CallWithJsonAndHostRet(const Context& ctx, Ret ret, std::string_view url,
                                                      JsonBody data) const {
  auto r = PostWithJsonAndHostRet(ctx, url, data);
  // Copied out first, because r is moved into decode within the same expression that builds the
  // result. The host is returned even if the call or the decoding fails.
  std::string host = r.value.host;
  return Result<std::string>(std::move(host), decode(ctx, ret, std::move(r)));
}
Error CtxClient::PutWithJson(const Context& ctx, std::string_view url, JsonBody data) const {
  return PutCallWithJson(ctx, nullptr, url, data);
}
Error CtxClient::PutCallWithJson(const Context& ctx, Ret ret, std::string_view url, JsonBody data) const {
  auto b = data.Encode();
  if (b.err) return b.err;
  auto n = static_cast<int64_t>(b.value.size());
  return decode(ctx, ret, send(ctx, "PUT", url, kJsonType, NewBytesBody(std::move(b.value)), n));
}
Error CtxClient::CallWithHeader(const Context& ctx, Ret ret, std::string_view url,
                                const http::Header& header) const {
  // Built here and not through send, which can set no header but Content-Type.
  auto req = NewRequestWithContext(Context(), "POST", url, nullptr);
  if (req.err) return req.err;
  for (const auto& [name, values] : header) {
    // Add keeps repeated names: a header with the values "1" and "2" is sent with both, where Set
    // would leave the last one.
    for (const auto& v : values) req.value.req.header.Add(name, v);
  }
  return decode(ctx, ret, DoWithHostRet(ctx, req.value));
}

// ---- management -------------------------------------------------------------------------

Config CtxClient::GetLBCfg() const { return s_->client->cfg; }
// Read from the selector, the same object that UpdateHosts changes.
std::vector<std::string> CtxClient::GetHosts() const { return s_->client->sel->GetHosts(); }
// Applies to the primary group alone. The method is const since the handle does not change, but
// the new hosts take effect for all copies of this client, as they share the selector.
Error CtxClient::UpdateHosts(const std::vector<std::string>& addrs, const std::string& domain) const {
  return s_->client->sel->UpdateHosts(addrs, domain);
}
Error CtxClient::UpdateFailoverHosts(const std::vector<std::string>& addrs, const std::string& domain) const {
  if (!s_->failover) return nullptr;
  return s_->failover->sel->UpdateHosts(addrs, domain);
}
void CtxClient::CloseIdleConnections() const {
  // Each group sends through its own http member, so both are told.
  s_->client->http->CloseIdleConnections();
  if (s_->failover) s_->failover->http->CloseIdleConnections();
}

}  // namespace vamu::lb
