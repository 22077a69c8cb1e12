// The client engine on libcurl.
//
// Each connection lives in a "channel" (curl_pool.h): one multi handle with one easy handle,
// whose connection cache holds at most that one connection. A round trip takes an idle channel of its host from
// the transport's pool (or makes one), drives its multi handle with curl_multi_poll until the
// reply's headers are in, and hands the channel to the response body, which drives it further
// on each Read. When the body ends the channel goes back to the pool with its live connection.
// So a connection cache is never used by two threads at once, and connections are still reused
// per host across threads. The share object of a transport carries only the DNS cache and TLS
// sessions, under locks.
//
// Our own watchdog enforces the dial, TLS handshake, response-header and no-progress limits
// between polls;
// the context's end wakes the poll at once (curl_multi_wakeup).
#include "base/http/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/http/curl_pool.h"
#include "base/http/errors.h"
#include "base/http/gzip_body.h"
#include "base/text.h"

namespace vamu::base::http {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Declared long because curl_easy_setopt is variadic: libcurl reads a long for a numeric option,
// and an int constant would be passed with the wrong width.
constexpr long kBufferSize = 256 * 1024;
constexpr long kUploadBufferSize = 256 * 1024;
// Bodies of known length up to this size are read whole and sent with the headers.
constexpr int64_t kInlineBody = 64 * 1024;

void GlobalInit() {
  // curl_global_init must be done before the first handle is made, and transports may be created
  // on several threads at once; call_once makes the latecomers wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using internal::Channel;
using internal::Pool;

// Line ends are stripped only at the back, spaces and tabs on both sides, so " gzip \r\n" gives
// "gzip". The result points into the argument's memory and is valid only as long as that is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Error HeaderError(std::string_view what, std::string_view name) {
  return NewError("http: invalid header field " + std::string(what) + " " + std::string(name));
}

// One exchange: set up on a channel, driven until the headers are in, then read as the body.
class Exchange : public ReadCloser {
 public:
  // Takes the request's body over: toSend_ is worked out while req.body is still set, and the
  // reset afterwards leaves this exchange responsible for closing it. hostPort_ serves error texts
  // only, and gets the scheme's port when the URL has none: host "example.com" under https becomes
  // "example.com:443".
  Exchange(std::shared_ptr<Pool> pool, const Context& ctx, Request& req, std::string proxy,
           std::string key)
      : pool_(std::move(pool)), ctx_(ctx), body_(req.body), getBody_(req.getBody),
        toSend_(req.body ? req.contentLength : 0), proxy_(std::move(proxy)), key_(std::move(key)),
        method_(req.method), scheme_(req.url.scheme) {
    hostPort_ = req.url.host;
    if (req.url.Port().empty()) hostPort_ += scheme_ == "https" ? ":443" : ":80";
    req.body.reset();
  }

  // A response dropped without being read still gives up its channel and closes the request body
  // this way.
  ~Exchange() override { Close(); }

  // The libcurl callbacks of every exchange (set once per channel; their data is the exchange).
  static size_t OnHeader(char* p, size_t size, size_t n, void* ud);
  static size_t OnWrite(char* p, size_t size, size_t n, void* ud);
  static size_t OnRead(char* buf, size_t size, size_t n, void* ud);
  static int OnSeek(void* ud, curl_off_t off, int origin);

  // Returns once the headers are in, with the body usually still on the wire; Read carries on from
  // the same channel. Failures after the handle has joined the multi go through Abort, since the
  // connection may then be in the middle of a message.
  Result<std::unique_ptr<Response>> Start(const Request& req) {
    if (Error err = Setup(req)) {
      Finish();  // nothing was sent: the channel and its connection stay good
      return err;
    }
    // The callback may run on another thread, and curl_multi_wakeup is the one multi call libcurl
    // allows there. It holds the bare multi pointer, so it has to be unregistered before the
    // channel is given away or destroyed; Finish and Abort both do that first. No id means the
    // context had already ended.
    auto id = ctx_.OnDone([m = ch_->multi] { curl_multi_wakeup(m); });
    if (!id) {
      Abort();
      return ctx_.Err();
    }
    onDone_ = *id;
    // The dial clock starts here, after Setup, so time spent reading a small request body is not
    // charged to the connection.
    start_ = Steady::now();
    lastProgress_ = start_;
    curl_multi_add_handle(ch_->multi, ch_->easy);
    Error err = Drive([this] { return headersDone_; });
    // Drive also returns without an error when the transfer is over, so a missing header block has
    // to be turned into an error here.
    if (!err && !headersDone_) err = Failure();
    if (err) {
      Abort();
      return err;
    }
    auto resp = std::make_unique<Response>();
    if (Error e = BuildResponse(*resp)) {
      Abort();
      return e;
    }
    // Without a reader OnWrite pauses the transfer, so a transfer that is done by now delivered no
    // body bytes, as with a 204. The channel can go back at once, and Read then answers EOF
    // because ch_ is null.
    if (done_ && result_ == CURLE_OK) Finish();
    return resp;
  }

  IoResult Read(std::span<char> buf) override {
    if (closed_) return {0, ErrBodyReadAfterClose()};
    // Kept bytes go out before any stored error or end of body is reported, otherwise data
    // received just before a failure would be lost.
    if (spillOff_ < spill_.size()) {
      size_t n = std::min(buf.size(), spill_.size() - spillOff_);
      std::memcpy(buf.data(), spill_.data() + spillOff_, n);
      spillOff_ += n;
      return {n, nullptr};
    }
    if (finalErr_) return {0, finalErr_};
    if (!ch_) return {0, ErrEOF()};
    if (buf.empty()) return {0, nullptr};
    if (done_) return Ended();
    // From here until the reset below, OnWrite may write straight into the caller's buffer.
    // Outside that window dest_ is null and arriving data pauses the transfer, so a slow reader
    // holds the sender back instead of filling memory.
    dest_ = buf.data();
    destCap_ = buf.size();
    destLen_ = 0;
    spill_.clear();
    spillOff_ = 0;
    lastProgress_ = Steady::now();  // the caller's time between reads is not a stall
    if (paused_) {
      // Cleared before the call, because OnWrite can run inside curl_easy_pause and set it again.
      paused_ = false;
      curl_easy_pause(ch_->easy, CURLPAUSE_CONT);  // may deliver into dest_ at once
    }
    Error err = nullptr;
    // One delivery is enough to return, so a Read may fill only part of the buffer. If resuming
    // has already brought bytes, nothing is driven at all.
    if (destLen_ == 0 && !done_) err = Drive([this] { return destLen_ > 0; });
    size_t n = destLen_;
    dest_ = nullptr;
    destCap_ = destLen_ = 0;
    if (n > 0) {
      // Bytes and an error came in the same round: the bytes are returned now and the error by a
      // later Read, once the spill is used up. The channel stays until Close, which aborts it
      // without driving it further.
      if (err) finalErr_ = err;
      return {n, nullptr};
    }
    if (err) {
      finalErr_ = err;
      Abort();
      return {0, err};
    }
    return Ended();
  }

  Error Close() override {
    if (closed_) return nullptr;
    closed_ = true;
    // A transfer that is still running gets a brief chance to reach its end, because only a
    // completed one can return its connection to the pool. After an error this is skipped and the
    // connection is dropped.
    if (ch_ && !done_ && !finalErr_) TryFinish();
    if (ch_) {
      if (done_ && result_ == CURLE_OK) {
        Finish();
      } else {
        Abort();
      }
    }
    CloseBody();
    return nullptr;
  }

 private:
  // ---- set-up ----

  Error Setup(const Request& req) {
    ch_ = pool_->Get(key_);
    // Has to be set before libcurl runs any callback, since the callbacks find their exchange
    // through this pointer.
    ch_->exchange = this;
    // MapError prefers this text over libcurl's generic one, so words left from an earlier
    // exchange on the channel would otherwise show up in this one's error.
    ch_->errbuf[0] = 0;
    Channel& c = *ch_;
    CURL* e = c.easy;
    const TransportConfig& cfg = pool_->cfg();
    // Options of the channel are set once (Configure, and below for what the key fixes); every
    // option a request may change is set here when it differs from what the channel's last
    // exchange set. (Resetting the handle instead would free and refill its buffers on every
    // exchange.)
    if (!c.keyed) {
      curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());  // "" also keeps libcurl off the environment
      bool https = scheme_ == "https";
      // HTTP/2 is offered only over TLS, where the handshake settles the version; plain http stays
      // on 1.1. Scheme and proxy are both part of the pool key, so neither this nor the proxy
      // changes during a channel's life.
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                       https && cfg.forceAttemptHttp2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
      c.keyed = true;
    }
    std::string& target = c.scratch;
    target.assign(req.url.scheme).append("://").append(req.url.host).append(req.url.RequestURI());
    if (target != c.url) {
      curl_easy_setopt(e, CURLOPT_URL, target.c_str());
      // Swapping keeps both buffers' capacity. The old URL lands in scratch, which is cleared
      // before the header lines are built in it.
      c.url.swap(target);
    }
    int forbidReuse = cfg.disableKeepAlives || req.close ? 1 : 0;
    if (forbidReuse != c.forbidReuse) {
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, static_cast<long>(forbidReuse));
      c.forbidReuse = forbidReuse;
    }

    // A caller who sets Accept-Encoding gets the reply as it was sent. A range is left alone
    // because a slice out of a gzip stream cannot be unpacked by itself, and a HEAD reply has no
    // body to unpack.
    bool wantGzip = !cfg.disableCompression && !req.header.Has("Accept-Encoding") &&
                    !req.header.Has("Range") && method_ != "HEAD";
    requestedGzip_ = wantGzip;  // asked for in a header of ours, and unpacked by us (gzip_body.h)

    // Method and body.
    bool hasBody = body_ != nullptr;
    // These methods go through the upload path even without a body, so that "Content-Length: 0" is
    // sent. A DELETE without a body becomes kCustom and sends no length.
    bool lengthFirst = method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    Channel::BodyShape shape;
    shape.method = method_;
    if (method_ == "HEAD") {
      shape.mode = kHead;
    } else if (hasBody && toSend_ >= 0 && toSend_ <= kInlineBody) {
      // A small body of known length goes out in the same packet as the headers.
      if (Error err = ReadInline()) return err;
      shape.mode = kInline;
      shape.size = toSend_;
      shape.data = c.inlineBody.get();
    } else if (hasBody || lengthFirst) {
      shape.mode = kUpload;
      shape.size = hasBody ? toSend_ : 0;
    } else {
      shape.mode = method_ != "GET" ? kCustom : kGet;
    }
    // Options may be skipped for an equal shape even if the body's bytes differ: ReadInline has
    // put the new bytes into the buffer libcurl already points to.
    if (!(shape == c.shape)) {
      SetBodyOptions(e, shape);
      c.shape = std::move(shape);
    }
    if (!hasBody) toSend_ = 0;
    // True when OnRead has nothing to supply. The request then counts as sent as soon as Watchdog
    // sees the connection ready, which starts the response-header limit.
    noBody_ = !hasBody || c.shape.mode == kInline;

    // Headers, exactly as given; libcurl adds none of its own. The list is made anew only when
    // its lines differ from the channel's last.
    std::string& lines = c.scratch;
    lines.clear();
    for (const auto& [name, values] : req.header) {
      if (!ValidHeaderName(name)) return HeaderError("name", Quote(name));
      // libcurl writes these itself, from the URL and from the body options. A caller's
      // Content-Length passed on as well could contradict the length actually sent.
      if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) {
        continue;
      }
      for (const auto& v : values) {
        if (!ValidHeaderValue(v)) return HeaderError("value for", Quote(name));
        // libcurl's list syntax: "X-Tag;" sends the header with an empty value, whereas "X-Tag:"
        // with nothing after it would remove the header. The lines added below for Expect, Accept
        // and Content-Type use the second form to silence libcurl's defaults.
        lines.append(name).append(v.empty() ? ";" : ": ").append(v).push_back('\n');
      }
    }
    if (!req.host.empty() && req.host != req.url.host) {
      if (!ValidHeaderValue(req.host)) return HeaderError("value for", "\"Host\"");
      lines.append("Host: ").append(req.host).push_back('\n');
    }
    if (wantGzip) lines.append("Accept-Encoding: gzip\n");
    if (!req.header.Has("Expect")) lines.append("Expect:\n");
    if (!req.header.Has("Accept")) lines.append("Accept:\n");
    // Needed only in inline mode, where POSTFIELDS would make libcurl add its form content type.
    if (c.shape.mode == kInline && !req.header.Has("Content-Type")) lines.append("Content-Type:\n");
    // The list can be missing although the lines match, for instance on a new channel, hence the
    // second test.
    if (lines != c.headerLines || !c.headers) {
      if (Error err = SetHeaders(c)) return err;
    }
    bool basic = req.url.user && !req.header.Has("Authorization");
    // The pool key leaves out the URL's user, so a channel can serve a request with credentials
    // and then one without. userSet makes the second request clear what the first one set.
    if (basic || c.userSet) {
      curl_easy_setopt(e, CURLOPT_USERNAME, basic ? req.url.user->username.c_str() : nullptr);
      curl_easy_setopt(e, CURLOPT_PASSWORD, basic ? req.url.user->password.value_or("").c_str() : nullptr);
      c.userSet = basic;
    }
    return nullptr;
  }

  // How the request body travels: kInline from the channel's buffer, kUpload through OnRead, the
  // others without one. kCustom is a plain GET set-up under another method name.
  enum BodyMode { kGet, kHead, kInline, kUpload, kCustom };

  // Sets the method and body options from scratch. The order matters: POSTFIELDS and HTTPGET
  // both reset the method.
  void SetBodyOptions(CURL* e, const Channel::BodyShape& shape) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    // Going back to GET also switches off NOBODY and UPLOAD, so a channel that last sent a HEAD or
    // an upload starts from a known state before the switch adds what this shape needs.
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    switch (shape.mode) {
      case kHead:
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        break;
      case kInline:
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, shape.size);
        // libcurl keeps only this pointer, not a copy, so the bytes must stay in place until the
        // transfer ends; that is why they live in the channel. The method is named afterwards
        // because this option turns the request into a POST.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, shape.data);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, shape.method.c_str());
        break;
      case kUpload:
        // An upload sends exactly our body: no form content type, "Content-Length: 0" for an
        // empty one, chunked for an unknown length.
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, shape.size);
        // UPLOAD already implies PUT, so only the other methods have to be named.
        if (shape.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, shape.method.c_str());
        break;
      case kCustom:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, shape.method.c_str());
        break;
      default:
        break;
    }
  }

  // Makes the channel's header list from the lines in its scratch.
  Error SetHeaders(Channel& c) {
    // The handle refers to the list without copying it, so it is detached before the list is
    // freed. If an append fails further down, the handle is thus left with no list and not with a
    // freed one.
    curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(c.headers);
    c.headers = nullptr;
    // Emptied first and filled only after success, so a failed build does not leave lines recorded
    // that have no list behind them.
    c.headerLines.clear();
    std::string line;
    for (size_t at = 0; at < c.scratch.size();) {
      // Setup ends each line with '\n', so the search finds one every time.
      size_t end = c.scratch.find('\n', at);
      line.assign(c.scratch, at, end - at);
      at = end + 1;
      // On failure curl_slist_append returns null and leaves the old list as it was, so the result
      // is held apart until it has been checked; otherwise the old list would leak.
      curl_slist* next = curl_slist_append(c.headers, line.c_str());
      if (!next) {
        curl_slist_free_all(c.headers);
        c.headers = nullptr;
        return NewError("http: out of memory");
      }
      c.headers = next;
    }
    curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, c.headers);
    c.headerLines.swap(c.scratch);
    return nullptr;
  }

  // Reads a small body whole into the channel's buffer, to send it with the headers.
  Error ReadInline() {
    Channel& c = *ch_;
    auto n = static_cast<size_t>(toSend_);
    if (!c.inlineBody || c.inlineCap < n) {
      // At least 4096 bytes, so a 100-byte body followed by a 3000-byte one on the same channel
      // needs a single allocation.
      c.inlineCap = std::max<size_t>(n, 4096);
      c.inlineBody = std::make_unique_for_overwrite<char[]>(c.inlineCap);
    }
    auto [got, err] = ReadFull(*body_, std::span<char>(c.inlineBody.get(), n));
    // The body ended early, say 7 bytes where 10 were declared. The request fails before any of it
    // is sent, so the connection is unaffected.
    if (err == ErrEOF() || err == ErrUnexpectedEOF()) {
      bodyErr_ = NewError(fmt::format("http: ContentLength={} with Body length {}", toSend_, got));
      CloseBody();
      return bodyErr_;
    }
    CloseBody();
    if (err) return err;
    sentBytes_ = toSend_;
    return nullptr;
  }

  // ---- driving ----

  template <class Pred>
  Error Drive(Pred pred) {
    // The predicate is tested before the watchdog, so a reply that arrives in the same round in
    // which a limit runs out still wins. A null result means either that the predicate holds or
    // that the transfer ended; callers look at done_ and result_ to tell which.
    for (;;) {
      if (ctx_.Done()) return ctx_.Err();
      int running = 0;
      CURLMcode mc = curl_multi_perform(ch_->multi, &running);
      if (mc != CURLM_OK) return NewError(std::string("http: ") + curl_multi_strerror(mc));
      CollectDone();
      if (pred() || done_) return nullptr;
      auto now = Steady::now();
      if (Error err = Watchdog(now)) return err;
      int waitMs = NextWakeMs(now);
      // Returns early on socket activity. A wakeup sent before the poll begins is not lost: it
      // makes the next poll return at once, so a context that ends between the check above and
      // this call is still noticed.
      curl_multi_poll(ch_->multi, nullptr, 0, waitMs, nullptr);
    }
  }

  void CollectDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(ch_->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == ch_->easy) {
        done_ = true;
        // Copied right away, since the message does not outlive the handle's removal from the
        // multi.
        result_ = msg->data.result;
      }
    }
  }

  // Only for the values libcurl reports as curl_off_t, such as the times ending in _T; other kinds
  // would be written through a pointer of the wrong type.
  curl_off_t Info(CURLINFO what) {
    curl_off_t v = 0;
    curl_easy_getinfo(ch_->easy, what, &v);
    return v;
  }

  Error Watchdog(Steady::time_point now) {
    const TransportConfig& cfg = pool_->cfg();
    // Two stages: tcpUp_ means the socket is connected, connected_ that the request can go out,
    // TLS included. With a dial limit of 30 s and a handshake limit of 10 s, a socket that
    // connects after 2 s has until second 12 for TLS. A limit of zero is off, here and below.
    if (!connected_) {
      if (Info(CURLINFO_PRETRANSFER_TIME_T) > 0) {
        connected_ = true;
        if (noBody_) MarkSent(now);
      } else if (!tcpUp_) {
        if (ch_->TcpConnected()) {
          tcpUp_ = true;
          tcpAt_ = now;
        } else if (cfg.dialer.timeout.count() > 0 && now - start_ >= cfg.dialer.timeout) {
          return DialTimeout();
        }
      }
      // connected_ is tested again because the block above may just have set it.
      if (!connected_ && tcpUp_ && TlsPhase() && cfg.tlsHandshakeTimeout.count() > 0 &&
          now - tcpAt_ >= cfg.tlsHandshakeTimeout) {
        return TlsTimeout();
      }
    }
    // Counted from the moment the request was fully sent, so a slow upload does not use up the
    // time allowed for the reply.
    if (sent_ && !headersDone_ && cfg.responseHeaderTimeout.count() > 0 &&
        now - sentAt_ >= cfg.responseHeaderTimeout) {
      return std::make_shared<TimeoutError>("http: timeout awaiting response headers");
    }
    // Covers the whole exchange, dialing included, because Start sets lastProgress_ before the
    // first byte moves.
    if (cfg.stallTimeout.count() > 0 && now - lastProgress_ >= cfg.stallTimeout) {
      return std::make_shared<TimeoutError>(fmt::format("http: exchange stalled: no progress for {}ms",
                                                        cfg.stallTimeout.count()));
    }
    return nullptr;
  }

  int NextWakeMs(Steady::time_point now) {
    const TransportConfig& cfg = pool_->cfg();
    auto next = now + std::chrono::seconds(1);
    auto consider = [&](Steady::time_point t) { next = std::min(next, t); };
    if (!connected_) {
      // Watch the connect phase closely: its end is only seen by polling.
      consider(now + milliseconds(20));
      if (!tcpUp_ && cfg.dialer.timeout.count() > 0) consider(start_ + cfg.dialer.timeout);
      if (tcpUp_ && cfg.tlsHandshakeTimeout.count() > 0) consider(tcpAt_ + cfg.tlsHandshakeTimeout);
    }
    if (sent_ && !headersDone_ && cfg.responseHeaderTimeout.count() > 0) {
      consider(sentAt_ + cfg.responseHeaderTimeout);
    }
    if (cfg.stallTimeout.count() > 0) consider(lastProgress_ + cfg.stallTimeout);
    auto ms = std::chrono::duration_cast<milliseconds>(next - now).count();
    // The cast drops fractions, so one is added to wake just after a deadline and not just before
    // it: 12.7 ms left gives 12, then 13. While connecting the wait is at most 21 ms. A deadline
    // already past gives 1.
    return static_cast<int>(std::clamp<int64_t>(ms + 1, 1, 1000));
  }

  bool TlsPhase() const { return scheme_ == "https" || proxy_.rfind("https:", 0) == 0; }

  void MarkSent(Steady::time_point now) {
    // Several paths report the end of the request; only the first starts the clock and closes the
    // body. OnSeek clears the flag when the body has to be sent again.
    if (sent_) return;
    sent_ = true;
    sentAt_ = now;
    CloseBody();
  }

  // ---- callbacks ----



  void HeaderLine(std::string_view raw) {
    // Set before the early return, so trailers count as progress although they are dropped.
    lastProgress_ = Steady::now();
    if (headersDone_) return;  // trailers
    connected_ = true;
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts over, so only the last header block counts. After "100 Continue", its
    // blank line and "200 OK", the reply is the 200. "HTTP/1.1 404 Not Found" splits into the
    // protocol, 404 and "Not Found"; HTTP/2 lines carry no reason, which stays empty.
    if (line.rfind("HTTP/", 0) == 0) {
      size_t sp = line.find(' ');
      proto_ = std::string(line.substr(0, sp));
      status_ = 0;
      reason_.clear();
      lines_.clear();
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        size_t sp2 = rest.find(' ');
        std::string_view code = rest.substr(0, sp2);
        std::from_chars(code.data(), code.data() + code.size(), status_);
        if (sp2 != std::string_view::npos) reason_ = std::string(Trim(rest.substr(sp2 + 1)));
      }
      return;
    }
    if (line.empty()) {
      // 101 is a final answer, unlike the other 1xx codes, so its blank line does end the headers.
      if (status_ >= 100 && status_ < 200 && status_ != 101) {
        status_ = 0;  // an interim reply; the real one follows
        lines_.clear();
        return;
      }
      if (status_ > 0) headersDone_ = true;
      return;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // A folded line continues the previous value.
      if (!lines_.empty()) lines_.back().second += " " + std::string(Trim(line));
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    lines_.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }





  size_t ReadBody(char* buf, size_t cap) {
    // An error that came along with data was held back so that the data could go out first; this
    // call now stops the transfer with it.
    if (pendingErr_) {
      bodyErr_ = pendingErr_;
      return CURL_READFUNC_ABORT;
    }
    connected_ = true;
    if (!body_ || sent_) return 0;
    // Keeps a body that is longer than declared from running over: with 10 bytes declared and 7
    // sent, at most 3 more are asked for.
    if (toSend_ >= 0) cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), toSend_ - sentBytes_));
    if (cap == 0) {
      MarkSent(Steady::now());
      return 0;
    }
    // A read may give neither data nor an error. Passing that 0 on would tell libcurl that the
    // body had ended, so the read is repeated, but only 100 times, lest a body that stays empty
    // spin here without end.
    for (int tries = 0; tries < 100; ++tries) {
      auto [got, err] = body_->Read(std::span<char>(buf, cap));
      if (got > 0) {
        lastProgress_ = Steady::now();
        sentBytes_ += static_cast<int64_t>(got);
        if (err && err != ErrEOF()) pendingErr_ = err;
        // Marked with the last byte, because libcurl need not ask again once it has the declared
        // length.
        if (toSend_ >= 0 && sentBytes_ >= toSend_) MarkSent(Steady::now());
        return got;
      }
      if (err == ErrEOF()) {
        // Ending the body quietly here would leave the server waiting for the missing bytes, so
        // the transfer is aborted and the reason kept for MapError.
        if (toSend_ >= 0 && sentBytes_ < toSend_) {
          bodyErr_ = NewError(fmt::format("http: ContentLength={} with Body length {}", toSend_, sentBytes_));
          return CURL_READFUNC_ABORT;
        }
        MarkSent(Steady::now());
        return 0;
      }
      if (err) {
        bodyErr_ = err;
        return CURL_READFUNC_ABORT;
      }
    }
    bodyErr_ = NewError("http: request body returned no data and no error");
    return CURL_READFUNC_ABORT;
  }



  // ---- results ----

  Error BuildResponse(Response& r) {
    r.statusCode = status_;
    std::string_view reason = reason_;
    if (reason.empty()) reason = StatusText(status_);
    r.status = std::to_string(status_) + (reason.empty() ? "" : " " + std::string(reason));
    r.proto = proto_ == "HTTP/2" ? "HTTP/2.0" : proto_;
    for (auto& [name, value] : lines_) r.header.Add(name, std::move(value));
    lines_.clear();
    r.contentLength = -1;
    std::string cl = r.header.Get("Content-Length");
    bool chunked = r.header.Get("Transfer-Encoding").find("chunked") != std::string::npos;
    // -1 stands for an unknown length. Chunked framing overrides a Content-Length, and the number
    // must fill the whole field: "12a" stops the parser at the 'a' and is refused. A HEAD reply
    // keeps the length it announces although no body follows.
    if ((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304) {
      if (method_ != "HEAD") r.contentLength = 0;
    } else if (!chunked && !cl.empty()) {
      int64_t v = -1;
      auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec != std::errc() || ptr != cl.data() + cl.size() || v < 0) {
        return NewError("http: bad Content-Length " + Quote(cl));
      }
      r.contentLength = v;
    }
    // Unpacked only if the request for gzip was ours. Both headers describe the packed bytes, so
    // they are removed; uncompressed tells RoundTrip to put the unpacking reader around the body.
    if (requestedGzip_ && EqualFold(r.header.Get("Content-Encoding"), "gzip")) {
      r.header.Del("Content-Encoding");
      r.header.Del("Content-Length");
      r.contentLength = -1;
      r.uncompressed = true;
    }
    return nullptr;
  }

  IoResult Ended() {
    if (result_ != CURLE_OK) {
      // The error has to be built before Abort, because MapError reads the channel's error text
      // and its handle, which Abort destroys.
      finalErr_ = Failure();
      Abort();
      return {0, finalErr_};
    }
    Finish();
    return {0, ErrEOF()};
  }

  // The error of a transfer that ended badly.
  Error Failure() {
    // The context is asked first, so a cancelled request reports the cancellation and not the
    // transfer error it led to.
    if (ctx_.Done()) return ctx_.Err();
    if (!done_) return NewError("http: transfer ended without a reply");
    return MapError(result_);
  }

  Error MapError(CURLcode code) {
    std::string detail = ch_->errbuf[0] ? std::string(ch_->errbuf) : std::string(curl_easy_strerror(code));
    long osErr = 0;
    curl_easy_getinfo(ch_->easy, CURLINFO_OS_ERRNO, &osErr);
    bool viaProxy = !proxy_.empty();
    // Through a proxy the dial error carries no address and is wrapped in a "proxyconnect" error,
    // which shows that the proxy and not the target was being reached.
    auto dial = [&](Error cause, bool timeout) -> Error {
      Error d = std::make_shared<NetError>("dial", "tcp", viaProxy ? std::string() : PeerAddr(), cause, timeout);
      if (viaProxy) return std::make_shared<NetError>("proxyconnect", "tcp", "", d, false);
      return d;
    };
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return dial(NewError("lookup " + detail), false);
      case CURLE_COULDNT_CONNECT:
        if (osErr != 0) {
          return dial(Wrap(Errno(static_cast<int>(osErr)), "connect"), osErr == ETIMEDOUT);
        }
        if (viaProxy) return std::make_shared<NetError>("proxyconnect", "tcp", "", NewError(detail), false);
        return dial(NewError(detail), false);
      case CURLE_OPERATION_TIMEDOUT:
        // libcurl has one code for all its timeouts, so the phase is told from the flags. The
        // socket is asked once more because it may have connected since the watchdog last looked.
        if (!connected_ && !tcpUp_ && !ch_->TcpConnected()) return DialTimeout();
        if (!connected_) return TlsTimeout();
        return std::make_shared<TimeoutError>("http: " + detail);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        return NewError("tls: " + detail);
      case CURLE_SEND_ERROR:
        return std::make_shared<NetError>("write", "tcp", PeerAddr(),
                                          osErr ? Errno(static_cast<int>(osErr)) : NewError(detail), false);
      case CURLE_RECV_ERROR:
        return std::make_shared<NetError>("read", "tcp", PeerAddr(),
                                          osErr ? Errno(static_cast<int>(osErr)) : NewError(detail), false);
      case CURLE_GOT_NOTHING:
        return ErrServerClosedIdle();
      case CURLE_PARTIAL_FILE:
        return ErrUnexpectedEOF();
      case CURLE_READ_ERROR:
      case CURLE_ABORTED_BY_CALLBACK:
        // An abort by OnRead reaches us as a generic libcurl code; the real cause is in bodyErr_.
        return bodyErr_ ? bodyErr_ : NewError("http: " + detail);
      case CURLE_SEND_FAIL_REWIND:
        // libcurl asks for a rewind when it must repeat the request on another connection; this is
        // the result when OnSeek could not provide one.
        return NewError("http: cannot send the body again after the connection was lost");
      default:
        if (bodyErr_) return bodyErr_;
        return NewError("http: " + detail);
    }
  }

  std::string PeerAddr() {
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(ch_->easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(ch_->easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip && *ip && port > 0) {
      std::string a = ip;
      // An IPv6 address gets brackets to set it apart from the port: "::1" and 443 give
      // "[::1]:443". Without a known peer the name from the URL is used.
      if (a.find(':') != std::string::npos) a = "[" + a + "]";
      return a + ":" + std::to_string(port);
    }
    return hostPort_;
  }

  Error DialTimeout() {
    Error d = std::make_shared<NetError>("dial", "tcp", proxy_.empty() ? hostPort_ : std::string(),
                                         ErrIOTimeout(), true);
    if (!proxy_.empty()) return std::make_shared<NetError>("proxyconnect", "tcp", "", d, true);
    return d;
  }
  Error TlsTimeout() { return std::make_shared<TimeoutError>("http: TLS handshake timeout"); }

  // ---- ending ----

  // Reads on without a reader for what the connection already holds, so a reply read to its
  // last byte (but not to the end mark) still frees its connection for reuse.
  void TryFinish() {
    char scratch[16 * 1024];
    // Nothing here polls, so Close does not wait for the network: a round that brings no bytes
    // ends the loop. With full 16 KB rounds the budget lasts for 16 of them; a longer remainder
    // costs the connection.
    size_t budget = 256 * 1024;
    for (int i = 0; i < 32 && !done_ && budget > 0; ++i) {
      dest_ = scratch;
      destCap_ = sizeof scratch;
      destLen_ = 0;
      spill_.clear();
      spillOff_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(ch_->easy, CURLPAUSE_CONT);
      }
      int running = 0;
      curl_multi_perform(ch_->multi, &running);
      CollectDone();
      if (destLen_ == 0) break;
      budget -= std::min(budget, destLen_);
    }
    // The buffer is on this function's stack, so a later callback must not find it.
    dest_ = nullptr;
    destCap_ = destLen_ = 0;
  }

  void Unregister() {
    if (onDone_) {
      ctx_.RemoveOnDone(*onDone_);
      onDone_.reset();
    }
  }

  // The exchange ended well: the channel (and its connection) goes back to the pool.
  void Finish() {
    if (!ch_) return;
    Unregister();
    curl_multi_remove_handle(ch_->multi, ch_->easy);
    ch_->exchange = nullptr;  // the handle waits in the pool: no callback may reach this exchange
    // The move leaves ch_ null, which makes a second Finish or Abort do nothing and lets Read
    // answer EOF.
    pool_->Put(std::move(ch_));
    CloseBody();
  }

  // The exchange failed or was cut short: its connection is closed.
  void Abort() {
    if (!ch_) return;
    Unregister();
    curl_multi_remove_handle(ch_->multi, ch_->easy);
    ch_.reset();
    CloseBody();
  }

  void CloseBody() {
    if (body_ && !bodyClosed_) {
      // Set per body, not per exchange: OnSeek clears it when it installs a fresh one, which then
      // has to be closed too.
      bodyClosed_ = true;
      body_->Close();
    }
  }

  std::shared_ptr<Pool> pool_;
  Context ctx_;
  std::shared_ptr<ReadCloser> body_;
  BodyFactory getBody_;
  // Length of the request body: 0 without one, negative when unknown.
  int64_t toSend_;
  int64_t sentBytes_ = 0;
  bool bodyClosed_ = false;
  bool noBody_ = false;
  Error bodyErr_, pendingErr_;
  std::string proxy_, key_, method_, scheme_, hostPort_;
  std::unique_ptr<Channel> ch_;
  std::optional<uint64_t> onDone_;

  // sentAt_ means something only once sent_ is set, tcpAt_ only once tcpUp_ is.
  Steady::time_point start_, sentAt_, tcpAt_;
  Steady::time_point lastProgress_;  // the exchange's last byte moved (or the caller's last read)
  bool connected_ = false, tcpUp_ = false, sent_ = false;
  bool requestedGzip_ = false;

  // Reply headers.
  std::string proto_, reason_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> lines_;
  bool headersDone_ = false;

  // Body pulling.
  char* dest_ = nullptr;
  size_t destCap_ = 0, destLen_ = 0;
  std::string spill_;
  size_t spillOff_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error finalErr_;
  bool closed_ = false;
};

size_t Exchange::OnHeader(char* p, size_t size, size_t n, void* ud) {
  // The user data is the channel, not the exchange: the options are set once while exchanges come
  // and go, and Setup points the channel at the current one.
  auto* ex = static_cast<Exchange*>(static_cast<Channel*>(ud)->exchange);
  size_t len = size * n;
  ex->HeaderLine(std::string_view(p, len));
  return len;
}
size_t Exchange::OnWrite(char* p, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(static_cast<Channel*>(ud)->exchange);
  size_t len = size * n;
  // Pausing makes libcurl keep this piece and offer it again later. It is taken only when there is
  // a reader with room and no older spill, which keeps the bytes in order.
  if (!ex->dest_ || ex->destLen_ == ex->destCap_ || ex->spillOff_ < ex->spill_.size()) {
    ex->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  ex->lastProgress_ = Steady::now();
  size_t k = std::min(len, ex->destCap_ - ex->destLen_);
  std::memcpy(ex->dest_ + ex->destLen_, p, k);
  ex->destLen_ += k;
  // The callback must report the whole piece as taken, or libcurl fails the transfer. With 10000
  // bytes arriving and room for 4096, the other 5904 go to the spill, which the next Read serves
  // first.
  if (k < len) {
    ex->spill_.assign(p + k, len - k);
    ex->spillOff_ = 0;
  }
  return len;
}
size_t Exchange::OnRead(char* buf, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(static_cast<Channel*>(ud)->exchange);
  return ex->ReadBody(buf, size * n);
}
int Exchange::OnSeek(void* ud, curl_off_t off, int origin) {
  auto* ex = static_cast<Exchange*>(static_cast<Channel*>(ud)->exchange);
  // Only a rewind to the very start can be served. If nothing has been read yet the body is still
  // whole; otherwise a new one must come from the request's factory, and without it the resend is
  // refused.
  if (off != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (ex->sentBytes_ == 0 && !ex->sent_) return CURL_SEEKFUNC_OK;
  if (!ex->getBody_) return CURL_SEEKFUNC_CANTSEEK;
  auto [fresh, err] = ex->getBody_();
  if (err || !fresh) return CURL_SEEKFUNC_CANTSEEK;
  ex->CloseBody();
  ex->body_ = std::move(fresh);
  ex->bodyClosed_ = false;
  ex->sentBytes_ = 0;
  ex->sent_ = false;
  return CURL_SEEKFUNC_OK;
}
// The options that stay the same for every exchange of a channel.
void Configure(Channel& ch, const TransportConfig& cfg, CURLSH* share) {
  CURL* e = ch.easy;
  // Keeps libcurl from folding "/a/../b" into "/b", so the path goes out as the caller wrote it.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl may use signals for timeouts while resolving names, which does not work
  // in a program with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::OnRead);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::OnSeek);
  for (CURLoption o : {CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_READDATA, CURLOPT_SEEKDATA}) {
    curl_easy_setopt(e, o, &ch);
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ch.errbuf);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(cfg.expectContinueTimeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // replies are unpacked by the exchange
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  // Otherwise the proxy's reply to CONNECT would reach HeaderLine, and its "200" and blank line
  // would pass for the end of the real reply's headers.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Channel::OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ch);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Channel::CloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &ch);
  if (cfg.dialer.keepAlive.count() >= 0) {
    // A negative setting leaves keep-alive probes off and zero means 15 seconds. Other values are
    // rounded up to whole seconds, the unit libcurl takes: 1500 ms gives 2.
    long secs = cfg.dialer.keepAlive.count() == 0
                    ? 15L
                    : std::max(1L, static_cast<long>((cfg.dialer.keepAlive.count() + 999) / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  // A backstop for the whole connect phase; the watchdog gives the precise errors.
  if (cfg.dialer.timeout.count() > 0) {
    // The extra second lets the watchdog fire first: limits of 30 s and 10 s give 41000 ms.
    long ms = static_cast<long>(cfg.dialer.timeout.count() + cfg.tlsHandshakeTimeout.count()) + 1000;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
  }
  long verify = cfg.tls && cfg.tls->insecureSkipVerify ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  // 2 is libcurl's value for requiring that the certificate match the host name. Skipping
  // verification switches off both checks, for the proxy's certificate as well.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
}

class TransportImpl : public ClientTransport {
 public:
  explicit TransportImpl(TransportConfig cfg)
      : pool_(std::make_shared<Pool>(std::move(cfg), [](Channel& ch, const TransportConfig& c, CURLSH* sh) {
          Configure(ch, c, sh);
        })) {
    if (pool_->cfg().idleConnTimeout.count() > 0) internal::WatchIdle(pool_);
  }
  // Closes idle channels only. An exchange holds its own reference to the pool, so a response body
  // can still be read after the transport is gone.
  ~TransportImpl() override { pool_->CloseIdle(); }

  const TransportConfig& config() const override { return pool_->cfg(); }
  void CloseIdleConnections() override { pool_->CloseIdle(); }

  Result<std::unique_ptr<Response>> RoundTrip(const Context& ctx, Request& req) override {
    // Once called, RoundTrip leaves no body in the request: before the exchange exists this closes
    // it, afterwards the exchange does. That is why the error from Start is returned without going
    // through here.
    auto fail = [&req](Error err) -> Result<std::unique_ptr<Response>> {
      if (req.body) {
        req.body->Close();
        req.body.reset();
      }
      return err;
    };
    if (req.url.scheme != "http" && req.url.scheme != "https") {
      return fail(NewError("unsupported protocol scheme " + Quote(req.url.scheme)));
    }
    if (req.url.host.empty()) return fail(NewError("http: no Host in request URL"));
    if (!ValidHeaderName(req.method)) return fail(NewError("http: invalid method " + Quote(req.method)));
    if (ctx.Done()) return fail(ctx.Err());
    std::string proxy;
    if (pool_->cfg().proxy) {
      auto p = pool_->cfg().proxy(ctx, req);
      if (p.err) return fail(p.err);
      proxy = std::move(p.value);
    }
    std::string key = req.url.scheme + "://" + req.url.host + "|" + proxy;
    auto ex = std::make_unique<Exchange>(pool_, ctx, req, std::move(proxy), std::move(key));
    auto r = ex->Start(req);
    if (r.err) return r.err;
    if (r.value->uncompressed) {
      r.value->body = internal::NewGzipBody(std::move(ex));
    } else {
      r.value->body = std::move(ex);
    }
    return r;
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<ClientTransport> NewClientTransport(TransportConfig cfg) {
  // Has to come first, because libcurl must be initialised before the transport's pool can create
  // anything with it.
  GlobalInit();
  return std::make_shared<TransportImpl>(std::move(cfg));
}

std::shared_ptr<Transport> DefaultTransport() {
  // Built on the first call, even if several threads arrive together, and then shared by all
  // callers along with its pool of connections.
  static const std::shared_ptr<Transport> t = [] {
    TransportConfig cfg;
    cfg.proxy = ProxyFromEnvironment;
    cfg.dialer = Dialer{std::chrono::seconds(30), std::chrono::seconds(30)};
    cfg.tlsHandshakeTimeout = std::chrono::seconds(10);
    cfg.idleConnTimeout = std::chrono::seconds(90);
    cfg.maxIdleConns = 100;
    cfg.expectContinueTimeout = std::chrono::seconds(1);
    cfg.forceAttemptHttp2 = true;
    return NewClientTransport(std::move(cfg));
  }();
  return t;
}

}  // namespace vamu::base::http
