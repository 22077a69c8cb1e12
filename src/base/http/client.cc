/*
 * Sends a request through a transport, follows redirects and puts one time-out around it all. Do
 * loops over RoundTrip, building each next Request from the current one, until a reply is final, a
 * check stops it or something fails. The time-out's cancel function is called at once on failure,
 * but travels with a returned reply in a TimedBody, because the body is still to be read after Do
 * returns. WatchBody marks errors of the caller's own body, which Do returns without a UrlError.
 */
#include "base/http/client.h"

#include <mutex>
#include <optional>

#include "base/http/errors.h"

namespace vamu::base::http {

namespace {

// The default check compares with >, so 10 redirects are followed and the 11th fails.
constexpr int kMaxRedirects = 10;

// The operation word of a URL error: "Get", "Post", ...
std::string OpWord(std::string_view method) {
  std::string op(method);
  // Starts at 1 to keep the first letter: "GET" gives "Get". The cast to unsigned char is needed
  // because tolower is undefined for negative values.
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

bool SameHost(const url::Url& a, const url::Url& b) {
  return EqualFold(a.Hostname(), b.Hostname());
}

// A reply body that ends the exchange's time-out when closed and names the time-out when it
// cut a read short.
class TimedBody : public ReadCloser {
 public:
  TimedBody(std::unique_ptr<ReadCloser> inner, Context parent, Context call, CancelFunc cancel)
      : inner_(std::move(inner)), parent_(std::move(parent)), call_(std::move(call)), cancel_(std::move(cancel)) {}
  ~TimedBody() override { Close(); }

  IoResult Read(std::span<char> buf) override {
    auto r = inner_->Read(buf);
    // Only the client's own limit is named here. When the parent context is done too, the caller's
    // cancellation or deadline is the reason and the error stays as it is.
    if (r.err && r.err != ErrEOF() && call_.Err() == ErrDeadlineExceeded() && !parent_.Done()) {
      r.err = std::make_shared<TimeoutError>(
          "context deadline exceeded (Client.Timeout or context cancellation while reading body)", r.err);
    }
    return r;
  }
  Error Close() override {
    if (closed_) return nullptr;
    // Set before the work, so that the destructor after an explicit Close does not close inner_ or
    // cancel a second time.
    closed_ = true;
    Error err = inner_->Close();
    cancel_();
    return err;
  }

 private:
  std::unique_ptr<ReadCloser> inner_;
  Context parent_, call_;
  CancelFunc cancel_;
  bool closed_ = false;
};

// The errors that the caller's request body gave the transport (its own reads, not the
// exchange), so that such an error is returned as it is rather than as a failure of the URL.
class BodyErrors {
 public:
  void Note(const Error& e) {
    std::lock_guard g(mu_);
    last_ = e;
  }
  // Compares pointers, so an error that the transport has wrapped does not match and ends up in a
  // UrlError.
  bool Is(const Error& e) {
    std::lock_guard g(mu_);
    return last_ && last_ == e;
  }

 private:
  std::mutex mu_;
  Error last_;
};

class WatchedBody : public ReadCloser {
 public:
  WatchedBody(std::shared_ptr<ReadCloser> b, std::shared_ptr<BodyErrors> errs)
      : b_(std::move(b)), errs_(std::move(errs)) {}
  IoResult Read(std::span<char> p) override {
    IoResult r = b_->Read(p);
    if (r.err && r.err != ErrEOF()) errs_->Note(r.err);
    return r;
  }
  Error Close() override { return b_->Close(); }

 private:
  std::shared_ptr<ReadCloser> b_;
  std::shared_ptr<BodyErrors> errs_;
};

// Makes the request's body (and its fresh copies) report their errors to errs.
void WatchBody(Request& r, const std::shared_ptr<BodyErrors>& errs) {
  // This changes the Request passed in, the caller's own on the first trip. After a 307 or 308 the
  // copied getBody is wrapped once more; both layers note the same error in the same errs, so the
  // result is the same.
  if (r.body) r.body = std::make_shared<WatchedBody>(std::move(r.body), errs);
  if (r.getBody) {
    r.getBody = [get = std::move(r.getBody), errs]() -> Result<std::shared_ptr<ReadCloser>> {
      auto b = get();
      if (b.err || !b.value) return b;
      return std::shared_ptr<ReadCloser>(std::make_shared<WatchedBody>(std::move(b.value), errs));
    };
  }
}

}  // namespace

const Error& ErrUseLastResponse() {
  static const Error e = NewError("http: use last response");
  return e;
}

std::string UrlForError(const url::Url& u) { return url::LoggableUrl(u); }

Result<std::unique_ptr<Response>> Client::Get(const Context& ctx, std::string_view rawUrl) const {
  auto req = NewRequest("GET", rawUrl);
  if (req.err) return req.err;
  return Do(ctx, req.value);
}

void Client::CloseIdleConnections() const { (transport ? transport : DefaultTransport())->CloseIdleConnections(); }

Result<std::unique_ptr<Response>> Client::Do(const Context& ctx, Request& req) const {
  // The local copy keeps the transport alive for the whole call.
  std::shared_ptr<Transport> tr = transport ? transport : DefaultTransport();
  Context call = ctx;
  // Does nothing when there is no time-out, so the error paths can call cancel without a test.
  CancelFunc cancel = [] {};
  if (timeout.count() > 0) {
    auto [c, cf] = WithTimeout(ctx, timeout);
    call = c;
    cancel = cf;
  }
  auto fail = [&](const Request& r, Error err) -> Result<std::unique_ptr<Response>> {
    // Tells the client's limit from the caller's: if ctx itself has ended, the error text is left
    // alone. The original error stays in the chain either way.
    if (call.Err() == ErrDeadlineExceeded() && !ctx.Done() && timeout.count() > 0) {
      err = std::make_shared<TimeoutError>(ErrText(err) + " (Client.Timeout exceeded while awaiting headers)", err);
    }
    cancel();
    return Error(std::make_shared<UrlError>(OpWord(r.method), UrlForError(r.url), err));
  };

  std::optional<Request> owned;
  // Points at the caller's request for the first trip and into owned afterwards. That is why next
  // is a separate object: emplace destroys the old owned, so all that is needed from cur must be
  // copied before it.
  Request* cur = &req;
  auto bodyErrs = std::make_shared<BodyErrors>();
  for (int redirects = 0;; ) {
    WatchBody(*cur, bodyErrs);
    auto rt = tr->RoundTrip(call, *cur);
    // Tested before fail, which would wrap the body's error as a failure of the URL.
    if (rt.err && bodyErrs->Is(rt.err)) {
      cancel();
      return rt.err;
    }
    if (rt.err) return fail(*cur, rt.err);
    std::unique_ptr<Response> resp = std::move(rt.value);
    int code = resp->statusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string loc = redirect ? resp->header.Get("Location") : std::string();
    // Any other status, and a redirect status without a Location, is the final reply.
    if (loc.empty()) {
      if (timeout.count() > 0) resp->body = std::make_unique<TimedBody>(std::move(resp->body), ctx, call, cancel);
      return resp;
    }
    auto target = url::Parse(loc);
    if (target.err) {
      resp->body->Close();
      return fail(*cur, Wrap(target.err, "failed to parse Location header"));
    }
    Request next;
    next.url = cur->url.ResolveReference(target.value);
    next.header = cur->header;
    bool keepBody = code == 307 || code == 308;
    if (keepBody) {
      next.method = cur->method;
      if (cur->contentLength != 0 || cur->body) {
        if (!cur->getBody) {
          // The body cannot be sent again: the redirect reply is the answer.
          if (timeout.count() > 0) resp->body = std::make_unique<TimedBody>(std::move(resp->body), ctx, call, cancel);
          return resp;
        }
        // The first trip may have used up the body, so the next one needs a fresh copy.
        auto b = cur->getBody();
        if (b.err) {
          resp->body->Close();
          return fail(*cur, b.err);
        }
        next.body = b.value;
        next.getBody = cur->getBody;
        next.contentLength = cur->contentLength;
      }
    } else {
      // HEAD stays HEAD, while a POST becomes GET. next.body is left unset, so the headers that
      // described the body go too.
      next.method = (cur->method == "GET" || cur->method == "HEAD") ? cur->method : "GET";
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
    }
    if (!SameHost(next.url, cur->url)) {
      // Later hops copy their headers from this request, so a chain that goes to another host and
      // back does not get these headers again.
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.header.Del(h);
    }
    // A host set apart from the URL's is carried over for a relative Location only; an absolute
    // one names its own host.
    if (!cur->host.empty() && cur->host != cur->url.host && !target.value.IsAbs()) next.host = cur->host;
    ++redirects;
    // A caller's checkRedirect replaces the default limit altogether, so it has to end endless
    // chains itself.
    Error check = checkRedirect ? checkRedirect(next, redirects)
                                : (redirects > kMaxRedirects
                                       ? NewError("stopped after " + std::to_string(kMaxRedirects) + " redirects")
                                       : nullptr);
    // Must come before DrainAndClose, since the caller still gets to read this reply's body.
    if (check == ErrUseLastResponse()) {
      if (next.body) next.body->Close();
      if (timeout.count() > 0) resp->body = std::make_unique<TimedBody>(std::move(resp->body), ctx, call, cancel);
      return resp;
    }
    DrainAndClose(*resp, 2 * 1024);
    if (check) {
      if (next.body) next.body->Close();
      // Reports next rather than cur, so the error names the URL that was refused.
      return fail(next, check);
    }
    owned.emplace(std::move(next));
    cur = &*owned;
  }
}

}  // namespace vamu::base::http
