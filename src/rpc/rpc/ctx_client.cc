/*
 * Builds requests, sends them so that the end of the caller's context aborts the exchange, and
 * decodes the replies. The send helpers build through NewRequest and meet in Do, which stamps the
 * headers and hands over to doCtx; decoded calls pass the outcome to callRet. doCtx ties the
 * exchange to both the request's own context and the caller's through a Watch, which the reply
 * body then shares. After a successful send the Watch stays registered until a read fails or the
 * body is closed or destroyed, so a reply that is kept open also keeps its callback on the
 * caller's context.
 */
#include "rpc/rpc/ctx_client.h"

#include <atomic>

#include "rpc/rpc/transport.h"

namespace vamu::rpc {

namespace http = base::http;

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

std::string_view TrimLeftBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A URL that failed to parse may still hold a signed query: the error names the URL without it.
Error WithoutQuery(Error err) {
  // Other kinds of error, and URL errors without a "?", come back as the same object. Otherwise a
  // new error is made with the operation and cause kept, so callers that inspect the cause still
  // find it.
  auto* ue = dynamic_cast<const base::UrlError*>(err.get());
  if (!ue) return err;
  size_t q = ue->url().find('?');
  if (q == std::string::npos) return err;
  return std::make_shared<base::UrlError>(ue->op(), ue->url().substr(0, q), ue->cause());
}

// Splits the "-H host url" form and builds the request with make(url).
template <class Make>
Result<http::Request> BuildRequest(std::string_view url, Make make) {
  std::string host;
  // For "-H a b", rest is "a b" and the blank is at 1, giving host "a" and URL "b". Only a space
  // ends the host; a tab there counts as part of it. Since rest starts with a non-blank, a host
  // taken this way is not empty, which is what the test after make relies on.
  if (url.starts_with("-H")) {
    std::string_view rest = TrimLeftBlanks(url.substr(2));
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return ErrInvalidRequestURL();
    host = std::string(rest.substr(0, blank));
    url = TrimLeftBlanks(rest.substr(blank + 1));
  }
  Result<http::Request> r = make(url);
  if (r.err) return WithoutQuery(r.err);
  // Set after make, because the host from the prefix has to replace the one the request was built
  // with; the connection target in the URL is untouched.
  if (!host.empty()) r.value.host = std::move(host);
  return r;
}

// The original error stays reachable through unwrap(), so callers can still tell a cancellation
// from a deadline.
Error Wrap499(xlog::Logger& xl, const Error& err) {
  xl.Info("wrap err with code 499", err);
  return NewHttpError(499, err);
}

// The watcher of one call: a callback on the call context that cancels the exchange's own
// context when the call context ends, until stop() removes it.
struct Watch {
  Context call;
  uint64_t id = 0;
  base::CancelFunc cancelSend;
  xlog::LoggerPtr xl;
  std::atomic<bool> stopped{false};

  void stop() {
    // A failed read is normally followed by a Close, and both call stop(). The atomic exchange
    // lets only the first of them remove the callback, even when they run on different threads.
    if (!stopped.exchange(true)) call.RemoveOnDone(id);
  }
  // err with status 499 when the call context has ended, else err unchanged.
  Error wrapErr(const Error& err) const { return call.Done() ? Wrap499(*xl, err) : err; }
};

// The reply body handed to the caller: a failed read stops the watcher and gets status 499
// when the call context has ended; closing (or destroying) the body stops the watcher. The end
// of the body leaves the watcher in place.
class cancelBody : public base::ReadCloser {
 public:
  cancelBody(std::unique_ptr<base::ReadCloser> body, std::shared_ptr<Watch> w)
      : body_(std::move(body)), w_(std::move(w)) {}
  // Covers replies dropped without an explicit Close; after one, closed_ turns this call into a
  // no-op.
  ~cancelBody() override { Close(); }

  base::IoResult Read(std::span<char> buf) override {
    auto r = body_->Read(buf);
    // The end of the body is no failure and passes through unchanged. For other errors only the
    // error is replaced, so bytes delivered by the same read still reach the caller. The status
    // depends on whether the call context has ended by now, not on what caused the failure.
    if (r.err && r.err != base::ErrEOF()) {
      w_->stop();
      r.err = w_->wrapErr(r.err);
    }
    return r;
  }
  Error Close() override {
    // A repeated Close returns null even when the first one reported an error, so the first result
    // is the one to check.
    if (closed_) return nullptr;
    closed_ = true;
    Error err = body_->Close();
    // The body is closed before the exchange's context is cancelled, so err reports the close
    // itself and not the cancellation. The callback goes first because nothing is left for it to
    // abort.
    w_->stop();
    w_->cancelSend();  // the exchange is over; releases its context
    return err;
  }

 private:
  std::unique_ptr<base::ReadCloser> body_;
  std::shared_ptr<Watch> w_;
  bool closed_ = false;
};

}  // namespace

Result<http::Request> NewRequest(const Context&, std::string_view method, std::string_view url) {
  return BuildRequest(url, [&](std::string_view u) { return http::NewRequest(method, u); });
}

Result<http::Request> NewRequest(const Context&, std::string_view method, std::string_view url,
                                 std::shared_ptr<base::ReadCloser> body) {
  return BuildRequest(url, [&](std::string_view u) {
    // Must be computed before body is moved into the call on the next line; afterwards the test
    // would see an empty pointer. The lambda captures body by reference and empties it, so it can
    // run only once.
    int64_t length = body ? -1 : 0;
    return http::NewRequest(method, u, std::move(body), length);
  });
}

Result<http::Request> NewRequest(const Context&, std::string_view method, std::string_view url, std::string body) {
  return BuildRequest(url, [&](std::string_view u) { return http::NewRequest(method, u, std::move(body)); });
}

const http::Client& CtxClient::engine() const {
  // Shared by the clients that have no httpClient; the static is initialised once, even when
  // several threads get here together.
  static const http::Client plain;
  return httpClient ? *httpClient : plain;
}

Result<ResponsePtr> CtxClient::Do(const Context& ctx, http::Request& req) const {
  xlog::LoggerPtr xl = xlog::FromContextSafe(ctx);
  // Changes the caller's request in place: a request sent again under another context gets that
  // context's id, while a User-Agent set earlier is kept.
  if (req.header.Get("X-Reqid") != xl->ReqId()) req.header.Set("X-Reqid", xl->ReqId());
  if (req.header.Get("User-Agent").empty()) req.header.Set("User-Agent", GetUserAgent());
  auto r = doCtx(ctx, req, xl);
  // A failed exchange has no reply to read, so the header is touched only on success. Values gives
  // null when the reply has no "X-Log".
  if (!r.err) {
    if (const auto* logs = r.value->header.Values("X-Log")) xl->Xput(*logs);
  }
  return r;
}

Result<ResponsePtr> CtxClient::doCtx(const Context& ctx, http::Request& req, const xlog::LoggerPtr& xl) const {
  // Shared by both early exits, so a streamed body is closed whether the context had ended on
  // entry or ended while the callback was being registered.
  auto refuse = [&]() -> Result<ResponsePtr> {
    if (req.body) {  // nothing is sent, but the body is released as a send would
      req.body->Close();
      req.body.reset();
    }
    return Wrap499(*xl, ctx.Err());
  };
  if (ctx.Done()) return refuse();

  // Derived from the request's context, so ending that one also aborts the send. Only the call
  // context decides about 499, however: if just req.ctx ends, the error is returned unchanged.
  auto [sendCtx, cancelSend] = base::WithCancel(req.ctx);
  auto id = ctx.OnDone([cancel = cancelSend] { cancel(); });
  // No id means the callback was not registered, which is taken as the context having ended since
  // the check above. The new context is cancelled here because no Watch exists yet to release it.
  if (!id) {
    cancelSend();
    return refuse();
  }
  auto w = std::make_shared<Watch>();
  w->call = ctx;
  w->id = *id;
  w->cancelSend = cancelSend;
  w->xl = xl;

  auto r = engine().Do(sendCtx, req);
  // No reply body will exist to release the Watch, so the callback and the exchange's context are
  // both released here before the error gets its status.
  if (r.err) {
    w->stop();
    cancelSend();
    return w->wrapErr(r.err);
  }
  // From here the reply body owns the release of the callback and of sendCtx. Cancelling sendCtx
  // before returning would abort the body reads still to come.
  r.value->body = std::make_unique<cancelBody>(std::move(r.value->body), std::move(w));
  return r;
}

Result<ResponsePtr> CtxClient::sendEmpty(const Context& ctx, std::string_view method, std::string_view url) const {
  auto req = NewRequest(ctx, method, url);
  if (req.err) return req.err;
  return Do(ctx, req.value);
}

Result<ResponsePtr> CtxClient::sendBytes(const Context& ctx, std::string_view method, std::string_view url,
                                         std::string_view bodyType, std::string body) const {
  auto req = NewRequest(ctx, method, url, std::move(body));
  if (req.err) return req.err;
  req.value.header.Set("Content-Type", std::string(bodyType));
  return Do(ctx, req.value);
}

Result<ResponsePtr> CtxClient::sendStream(const Context& ctx, std::string_view method, std::string_view url,
                                          std::string_view bodyType, std::shared_ptr<base::ReadCloser> body,
                                          int64_t bodyLength) const {
  auto req = NewRequest(ctx, method, url, std::move(body));
  if (req.err) return req.err;
  req.value.header.Set("Content-Type", std::string(bodyType));
  // NewRequest marks a streamed body as -1, and the caller's length replaces that. Without a body
  // the length stays as built, so a bodyLength of 10 passed with a null body is ignored.
  if (req.value.body) req.value.contentLength = bodyLength;
  return Do(ctx, req.value);
}

Result<ResponsePtr> CtxClient::Head(const Context& ctx, std::string_view url) const {
  // Bypasses BuildRequest, so a "-H" prefix is not split off here but handed to the parser as part
  // of the URL.
  auto req = http::NewRequest("HEAD", url);
  if (req.err) return WithoutQuery(req.err);
  return Do(ctx, req.value);
}

Result<ResponsePtr> CtxClient::Get(const Context& ctx, std::string_view url) const {
  return sendEmpty(ctx, "GET", url);
}

Result<ResponsePtr> CtxClient::Delete(const Context& ctx, std::string_view url) const {
  return sendEmpty(ctx, "DELETE", url);
}

Result<ResponsePtr> CtxClient::PostEx(const Context& ctx, std::string_view url) const {
  return sendEmpty(ctx, "POST", url);
}

Result<ResponsePtr> CtxClient::PostWithCrcCheck(const Context& ctx, std::string_view url) const {
  auto req = NewRequest(ctx, "POST", url);
  if (req.err) return req.err;
  return DoWithCrcCheck(ctx, req.value);
}

Result<ResponsePtr> CtxClient::PostWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                                        std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const {
  return sendStream(ctx, "POST", url, bodyType, std::move(body), bodyLength);
}

Result<ResponsePtr> CtxClient::PutWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                                       std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const {
  return sendStream(ctx, "PUT", url, bodyType, std::move(body), bodyLength);
}

Result<ResponsePtr> CtxClient::PostWith64(const Context& ctx, std::string_view url, std::string_view bodyType,
                                          std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const {
  return sendStream(ctx, "POST", url, bodyType, std::move(body), bodyLength);
}

Result<ResponsePtr> CtxClient::PostWithForm(const Context& ctx, std::string_view url,
                                            const base::url::Values& form) const {
  return sendBytes(ctx, "POST", url, kFormType, form.Encode());
}

Error CtxClient::Call(const Context& ctx, Ret ret, std::string_view url) const {
  // An empty header adds nothing, leaving the form Content-Type that CallWithHeader sets.
  return CallWithHeader(ctx, ret, url, http::Header());
}

Error CtxClient::CallWithForm(const Context& ctx, Ret ret, std::string_view url,
                              const base::url::Values& form) const {
  return callRet(ctx, ret, PostWithForm(ctx, url, form));
}

Error CtxClient::CallWith(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                          std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const {
  return callRet(ctx, ret, PostWith(ctx, url, bodyType, std::move(body), bodyLength));
}

Error CtxClient::PutCallWith(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                             std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const {
  return callRet(ctx, ret, PutWith(ctx, url, bodyType, std::move(body), bodyLength));
}

Error CtxClient::CallWith64(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                            std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const {
  return callRet(ctx, ret, PostWith64(ctx, url, bodyType, std::move(body), bodyLength));
}

Error CtxClient::CallWithHeader(const Context& ctx, Ret ret, std::string_view url,
                                const http::Header& header) const {
  auto req = NewRequest(ctx, "POST", url);
  if (req.err) return req.err;
  req.value.header.Set("Content-Type", std::string(kFormType));
  for (const auto& [name, values] : header) {
    // Add keeps values already present, so a name with several values is sent with all of them,
    // and a Content-Type in header joins the form type set above.
    for (const auto& v : values) req.value.header.Add(name, v);
  }
  return callRet(ctx, ret, Do(ctx, req.value));
}

Error CtxClient::GetCall(const Context& ctx, Ret ret, std::string_view url) const {
  return callRet(ctx, ret, Get(ctx, url));
}

Error CtxClient::GetCallWithForm(const Context& ctx, Ret ret, std::string_view url,
                                 const base::url::Values& form) const {
  std::string full(url);
  // With the form encoded as b=2, "u" becomes "u?b=2" and "u?a=1" becomes "u?a=1&b=2". A "-H"
  // prefix stays in front and is still split off by NewRequest.
  full += full.find('?') == std::string::npos ? '?' : '&';
  full += form.Encode();
  return callRet(ctx, ret, Get(ctx, full));
}

Error CtxClient::DeleteCall(const Context& ctx, Ret ret, std::string_view url) const {
  return callRet(ctx, ret, Delete(ctx, url));
}

Error CtxClient::callRet(const Context& ctx, Ret ret, Result<ResponsePtr> reply) const {
  if (reply.err) return reply.err;
  // reply is held by value, so the response outlives the decoding and is destroyed on return,
  // after its body has been drained and closed.
  return callRet(ctx, ret, *reply.value);
}

Error CtxClient::callRet(const Context& ctx, Ret ret, http::Response& resp) const {
  return CtxCallRetWithDecoder(ctx, ret, resp, decoder ? *decoder : DefaultJsonDecoder());
}

CtxClient NewCtxClient(std::shared_ptr<const http::Client> client) {
  return CtxClient(std::move(client), std::make_shared<JsonDecoder>());
}

const CtxClient& DefaultCtxClient() {
  // Built in a lambda because the transport must be set while the client is still mutable;
  // CtxClient holds it as const.
  static const CtxClient c = [] {
    auto client = std::make_shared<http::Client>();
    client->transport = DefaultTransport();
    return NewCtxClient(std::move(client));
  }();
  return c;
}

}  // namespace vamu::rpc
