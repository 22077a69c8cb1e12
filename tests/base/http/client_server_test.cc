// The client engine against the server engine on 127.0.0.1, plus raw sockets for the cases a
// well-behaved client never produces.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/http/client.h"
#include "base/http/errors.h"
#include "base/http/transport.h"
#include "base/http/test_server.h"

namespace vamu::base::http {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::Latch;
using testing::PatternReader;
using testing::RawConn;
using testing::TestServer;

// Reads to the end before closing. That lets the transport use the connection again, whereas
// closing early gives it up, as the flood test below relies on.
std::string Body(Response& r) {
  auto [data, err] = ReadAll(*r.body);
  EXPECT_EQ(err, nullptr) << ErrText(err);
  r.body->Close();
  return data;
}

// Goes straight to the transport, so redirects are not followed and errors arrive without the
// wrapping that Client adds.
Result<std::unique_ptr<Response>> Get(Transport& t, const std::string& u, const Context& ctx = {}) {
  auto req = NewRequest("GET", u);
  if (req.err) return req.err;
  return t.RoundTrip(ctx, req.value);
}

// For tests that compare headers or lengths exactly. The transport then neither asks for gzip nor
// unpacks it.
TransportConfig WithoutCompression() {
  TransportConfig c;
  c.disableCompression = true;
  return c;
}

TransportConfig Proxied(ProxyConfig pc) {
  TransportConfig c;
  // pc is captured by value because the callback lives on in the transport's configuration after
  // this function has returned.
  c.proxy = [pc](const Context&, const Request& r) { return pc.ProxyFor(r.url); };
  return c;
}

Client MakeClient(std::shared_ptr<Transport> t, std::chrono::milliseconds timeout = 0ms) {
  Client c;
  c.transport = std::move(t);
  c.timeout = timeout;
  return c;
}

// Uses the steady clock, so a change of the system time cannot upset the limits tested with it.
template <class F>
double Seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(ClientServerTest, HandlerCanResetItsConnection) {
  TestServer ts;
  ts.mux->HandleFunc("/reset", [](ResponseWriter& w, Request&) {
    // This short text is still held back when the handler throws, so the client gets an error and
    // not half a reply.
    w.WriteString("never sent");
    throw ResetConnection{};
  });
  auto tr = NewClientTransport({});
  auto [resp, err] = Get(*tr, ts.base + "/reset");
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(resp, nullptr);
  // ResetConnection is a deliberate way out of a handler, unlike the exception in
  // HandlerFailuresAreCaughtAndLogged, which must appear in the log.
  EXPECT_EQ(ts.Log(), "") << "a reset is not a handler failure";
}

TEST(ClientServerTest, SequentialCallsReuseOneConnection) {
  TestServer ts;
  ts.mux->HandleFunc("/who", [](ResponseWriter& w, Request& r) { w.WriteString(r.remoteAddr); });
  auto tr = NewClientTransport({});
  // The remote address the server saw is the client's port: one connection for all calls.
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto [resp, err] = Get(*tr, ts.base + "/who");
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(resp->statusCode, 200);
    // The body has to be read to its end here, or the next turn could not use the same connection.
    std::string who = Body(*resp);
    // A short reply that was not flushed goes out with its length, so the client knows the size
    // before reading.
    EXPECT_EQ(resp->contentLength, static_cast<int64_t>(who.size()));
    seen.insert(who);
  }
  EXPECT_EQ(seen.size(), 1u);

  // Closing idle connections ends the reuse.
  tr->CloseIdleConnections();
  auto [resp, err] = Get(*tr, ts.base + "/who");
  ASSERT_EQ(err, nullptr);
  // A new connection comes from a new client port, so its address must not be among those seen
  // earlier.
  EXPECT_EQ(seen.count(Body(*resp)), 0u);

  // Threads at once get a connection each, and keep them.
  std::mutex mu;
  std::set<std::string> parallel;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = Get(*tr, ts.base + "/who");
        // A failed ASSERT returns from the lambda, so it ends this thread and leaves the others
        // running.
        ASSERT_EQ(r.err, nullptr) << ErrText(r.err);
        std::string who = Body(*r.value);
        // The lock is taken after the exchange. Held any earlier, it would make the calls run one
        // after another and the test would prove nothing about parallel use.
        std::lock_guard g(mu);
        parallel.insert(who);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads make 80 calls in total. The limit leaves room for one connection per thread and
  // the one already idle from the call above.
  EXPECT_LE(parallel.size(), 5u);
}

TEST(ClientServerTest, AConnectionTheServerClosedIsReplacedQuietly) {
  ServerConfig cfg;
  // Much shorter than the 300 ms pause between calls, so the second and third turns find that the
  // server has closed the kept connection. The caller must not notice.
  cfg.idleTimeout = 100ms;
  TestServer ts(cfg);
  ts.mux->HandleFunc("/put", [](ResponseWriter& w, Request& r) { w.WriteString(ReadAll(*r.body).value); });
  auto tr = NewClientTransport({});
  for (int i = 0; i < 3; ++i) {
    // The body is given as a string, so the transport can send it from the start again on a new
    // connection. A stream that has been partly read would not allow that.
    auto req = NewRequest("PUT", ts.base + "/put", std::string(100000, 'p'));  // sent again if needed
    auto [resp, err] = tr->RoundTrip(Context(), req.value);
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(Body(*resp).size(), 100000u);
    std::this_thread::sleep_for(300ms);  // the server drops the idle connection meanwhile
  }
}

TEST(ClientServerTest, ReplyThatStallsBeforeItsHeadersTimesOut) {
  TestServer ts;
  Latch handlerCanceled;
  ts.mux->HandleFunc("/stall", [&](ResponseWriter& w, Request& r) {
    // SleepFor returns early when the context ends. The handler can then report the cancellation
    // long before its five seconds are over.
    r.context().SleepFor(5s);
    if (r.context().Done()) handlerCanceled.Signal();
  });
  TransportConfig cfg;
  cfg.responseHeaderTimeout = 200ms;
  auto tr = NewClientTransport(cfg);
  Error err;
  double took = Seconds([&] { err = Get(*tr, ts.base + "/stall").err; });
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsTimeout(err)) << ErrText(err);
  // The connection was made and only the reply was late, so this must not count as a dial error. A
  // caller can use that difference to decide whether the request may have reached the server.
  EXPECT_FALSE(IsDialError(err));
  EXPECT_EQ(ErrText(err), "http: timeout awaiting response headers");
  // Far above the 200 ms limit to allow for a busy machine, yet far below the handler's five
  // seconds.
  EXPECT_LT(took, 1.5);
  // The aborted exchange closed its connection, which the handler learns at once.
  EXPECT_TRUE(handlerCanceled.WaitFor(2s));
}

TEST(ClientServerTest, ContextEndsABodyReadThatStalls) {
  TestServer ts;
  Latch handlerCanceled;
  ts.mux->HandleFunc("/part", [&](ResponseWriter& w, Request& r) {
    w.WriteString("first part");
    // Flush sends the headers and the first part while the full length is still unknown. This is
    // why Get returns at once and contentLength is -1.
    w.Flush();
    r.context().SleepFor(5s);
    if (r.context().Done()) handlerCanceled.Signal();
  });
  auto tr = NewClientTransport({});
  auto [ctx, cancel] = WithCancel(Context());
  auto got = Get(*tr, ts.base + "/part", ctx);
  ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
  auto& resp = got.value;
  EXPECT_EQ(resp->contentLength, -1);
  char buf[64];
  auto first = resp->body->Read(buf);
  ASSERT_EQ(first.err, nullptr);
  EXPECT_EQ(std::string(buf, first.n), "first part");
  // Cancels from another thread because this one is about to block in Read. The 100 ms pause makes
  // it likely that the read is already waiting by then.
  std::thread canceler([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  IoResult next;
  double took = Seconds([&] { next = resp->body->Read(buf); });
  canceler.join();
  EXPECT_EQ(next.n, 0u);
  // The caller gets the context's own error, not the socket error that ending the connection may
  // cause underneath.
  EXPECT_EQ(next.err, ErrCanceled());
  EXPECT_LT(took, 1.0);
  EXPECT_EQ(resp->body->Read(buf).err, ErrCanceled());  // stays failed
  EXPECT_TRUE(handlerCanceled.WaitFor(2s));
}

TEST(ClientServerTest, AReaderThatStopsHoldsTheServerBack) {
  TestServer ts;
  std::atomic<int64_t> written{0};
  Latch done;
  ts.mux->HandleFunc("/flood", [&](ResponseWriter& w, Request& r) {
    std::string piece(64 * 1024, 'f');
    // 1024 pieces of 64 KiB make 64 MiB, far more than the buffers between the two sides can hold.
    // The loop also stops when the client goes away.
    for (int i = 0; i < 1024 && !r.context().Done(); ++i) {  // up to 64 MiB
      if (w.WriteString(piece).err) break;
      written += static_cast<int64_t>(piece.size());
    }
    done.Signal();
  });
  auto tr = NewClientTransport({});
  auto [resp, err] = Get(*tr, ts.base + "/flood");
  ASSERT_EQ(err, nullptr) << ErrText(err);
  std::vector<char> buf(1 << 20);
  // Takes exactly 1 MiB and then stops reading, which leaves the rest to fill the buffers.
  ASSERT_EQ(ReadFull(*resp->body, buf).err, nullptr);
  // Time for the server to fill those buffers and block. Were the client reading ahead without a
  // limit, far more than 24 of the 64 MiB would have been written by now.
  std::this_thread::sleep_for(300ms);
  // Only what the socket buffers and one read buffer hold has left the server.
  EXPECT_LT(written.load(), int64_t{24} << 20);
  resp->body->Close();  // closes the connection: the server's write fails and the handler ends
  EXPECT_TRUE(done.WaitFor(5s));
}

TEST(ClientServerTest, ClientTimeoutCoversTheBody) {
  TestServer ts;
  ts.mux->HandleFunc("/slow-body", [](ResponseWriter& w, Request& r) {
    w.WriteString("head");
    w.Flush();
    r.context().SleepFor(5s);
  });
  // The handler stalls for five seconds after its first bytes, so the 300 ms limit runs out while
  // the body is being read.
  Client c = MakeClient(NewClientTransport({}), 300ms);
  auto [resp, err] = c.Get(Context(), ts.base + "/slow-body");
  // Get returns once the headers are in, well within the limit. The timer must go on running after
  // that for the read below to fail.
  ASSERT_EQ(err, nullptr) << ErrText(err);
  auto [data, rerr] = ReadAll(*resp->body);
  // ReadAll returns what arrived before the error together with the error, so a failed read can
  // still carry data.
  EXPECT_EQ(data, "head");
  EXPECT_TRUE(IsTimeout(rerr)) << ErrText(rerr);
}

TEST(ClientServerTest, RefusedPortIsADialError) {
  int port = ClosedPort();
  auto tr = NewClientTransport({});
  // The query is there to be looked for: it must not turn up in the error text checked below.
  std::string u = "http://127.0.0.1:" + std::to_string(port) + "/x?token=secret";
  Error err = Get(*tr, u).err;
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsDialError(err));
  // A refusal is an immediate answer from the host, so it is a dial error but not a timeout.
  EXPECT_FALSE(IsTimeout(err));
  EXPECT_EQ(ErrText(err), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  // The client names the call; the query (which may hold a token) stays out of the text.
  Client c = MakeClient(tr);
  auto got = c.Get(Context(), u);
  // The client puts the method and the URL without its query in front of the transport's error
  // text, which stays unchanged at the end.
  EXPECT_EQ(ErrText(got.err), "Get \"http://127.0.0.1:" + std::to_string(port) + "/x\": " + ErrText(err));
  EXPECT_NE(As<UrlError>(got.err), nullptr);
}

TEST(ClientServerTest, ChunkedAndSmallReplies) {
  TestServer ts;
  ts.mux->HandleFunc("/chunks", [](ResponseWriter& w, Request&) {
    for (int i = 0; i < 3; ++i) {
      w.WriteString("piece" + std::to_string(i) + ";");
      // Flushing after each piece sends it as a chunk of its own and rules out a Content-Length.
      w.Flush();
    }
  });
  ts.mux->HandleFunc("/big", [](ResponseWriter& w, Request&) {
    // There is no flush here, but 100000 bytes are more than the server holds back to measure. The
    // reply therefore goes out without a length, and the client sees -1.
    std::string s(100000, 'b');
    w.WriteString(s);
  });
  ts.mux->HandleFunc("/small", [](ResponseWriter& w, Request&) {
    w.header().Set("X-Kind", "small");
    w.WriteHeader(612);
    w.WriteString("no such entry");
  });
  auto tr = NewClientTransport({});
  auto [chunks, err] = Get(*tr, ts.base + "/chunks");
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_EQ(chunks->contentLength, -1);
  // The header stays visible to the caller although the body is already delivered without its
  // chunk framing.
  EXPECT_EQ(chunks->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(Body(*chunks), "piece0;piece1;piece2;");

  auto big = Get(*tr, ts.base + "/big");
  ASSERT_EQ(big.err, nullptr);
  EXPECT_EQ(big.value->contentLength, -1);
  EXPECT_EQ(Body(*big.value), std::string(100000, 'b'));

  auto small = Get(*tr, ts.base + "/small");
  ASSERT_EQ(small.err, nullptr);
  EXPECT_EQ(small.value->statusCode, 612);
  // The handler gave only the number, so the phrase comes from the server's own table.
  EXPECT_EQ(small.value->status, "612 No Such Entry");
  // "no such entry" is 13 bytes, short enough to be sent with its length.
  EXPECT_EQ(small.value->contentLength, 13);
  // Set as "X-Kind" and read as "x-kind", because header names do not depend on case.
  EXPECT_EQ(small.value->header.Get("x-kind"), "small");
  EXPECT_EQ(Body(*small.value), "no such entry");
}

TEST(ClientServerTest, ReasonPhrasesOfTheSystemsStatuses) {
  TestServer ts;
  // The path itself names the status, so a request for "/499" is answered with 499.
  ts.mux->HandleFunc("/", [](ResponseWriter& w, Request& r) { w.WriteHeader(std::stoi(r.url.path.substr(1))); });
  auto tr = NewClientTransport({});
  for (int code : {499, 579, 599, 612, 614, 631, 701}) {
    auto [resp, err] = Get(*tr, ts.base + "/" + std::to_string(code));
    ASSERT_EQ(err, nullptr);
    // Checks that the phrase travels in the status line. The next check is needed too, since an
    // empty phrase on both sides would also compare equal.
    EXPECT_EQ(resp->status, std::to_string(code) + " " + std::string(ReasonPhrase(code)));
    EXPECT_FALSE(ReasonPhrase(code).empty());
  }
}

TEST(ClientServerTest, ClientThatHangsUpCancelsTheWaitingHandler) {
  TestServer ts;
  Latch started, canceled;
  ts.mux->HandleFunc("/wait", [&](ResponseWriter&, Request& r) {
    started.Signal();
    auto t0 = std::chrono::steady_clock::now();
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    // Returns when the context ends or after ten seconds, because the predicate stays false. The
    // handler neither reads nor writes meanwhile, so the server itself has to notice that the
    // client has gone.
    r.context().WaitUntil(cv, lk, t0 + 10s, [] { return false; });  // a queue that never fills
    if (r.context().Done()) canceled.Signal();
  });
  RawConn c(ts.Port());
  c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client must not hang up before the handler is running, or there would be no waiting
  // handler to cancel.
  ASSERT_TRUE(started.WaitFor(2s));
  double took = Seconds([&] {
    c.Close();
    EXPECT_TRUE(canceled.WaitFor(2s));
  });
  // Half a second against the handler's ten shows that the hang-up was noticed and that the wait
  // did not simply run out.
  EXPECT_LT(took, 0.5);

  // A pipelined second request is not a hang-up.
  Latch started2;
  ts.mux->HandleFunc("/hold", [&](ResponseWriter& w, Request& r) {
    started2.Signal();
    // SleepFor returns false when the context ended before the time was up.
    bool ended = !r.context().SleepFor(300ms);
    w.WriteString(ended ? "canceled" : "served");
  });
  RawConn p(ts.Port());
  // Both requests go out in one send, so the second one's bytes are waiting while the first
  // handler sleeps. A server that watches the socket for a hang-up must tell those bytes from the
  // end of the stream and keep them for the next request.
  p.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\nGET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all;
  auto count = [&](const std::string& w) {
    size_t n = 0;
    for (size_t at = all.find(w); at != std::string::npos; at = all.find(w, at + 1)) ++n;
    return n;
  };
  // The byte 0x01 does not occur in the replies, so each call gathers what arrives in about 100
  // ms. Fifty turns give the two replies five seconds at most.
  for (int i = 0; i < 50 && count("served") + count("canceled") < 2; ++i) all += p.ReadUntil("\x01", 100);
  EXPECT_EQ(count("served"), 2u) << all;
  EXPECT_EQ(all.find("canceled"), std::string::npos) << all;
}

TEST(ClientServerTest, RequestsGoOnTheWireAsGiven) {
  TestServer ts;
  std::mutex mu;
  std::vector<std::string> seen;
  ts.mux->HandleFunc("/", [&](ResponseWriter& w, Request& r) {
    auto [body, err] = ReadAll(*r.body);
    // Puts what the server saw into one line, so a single comparison per case also catches a
    // header that should not be there. Missing headers show as empty values.
    std::string line = r.method + " " + r.requestURI + " host=" + r.host + " cl=" + r.header.Get("Content-Length") +
                       " ct=" + r.header.Get("Content-Type") + " te=" + r.header.Get("Transfer-Encoding") +
                       " expect=" + r.header.Get("Expect") + " accept=" + r.header.Get("Accept") +
                       " len=" + std::to_string(r.contentLength) + " body=" + std::to_string(body.size());
    // Only short bodies are quoted, which keeps the 300000 byte one out of the line.
    if (!body.empty() && body.size() <= 8) line += " data=" + body;
    if (r.header.Has("Authorization")) line += " auth=" + r.header.Get("Authorization");
    if (r.header.Has("X-Tag")) line += " tag=" + r.header.Get("X-Tag");
    std::lock_guard g(mu);
    seen.push_back(line);
  });
  // Compression is switched off so that the transport adds no Accept-Encoding header of its own.
  auto tr = NewClientTransport(WithoutCompression());
  struct Case {
    std::string method, path;
    std::function<void(Request&)> setup;
    std::string want;
  };
  std::string host = ts.server->Addr();
  // The order matters, because each request runs on the connection the previous one left behind. A
  // POST without a body sends a length of 0, while GET, HEAD and DELETE send none. Dots and
  // escapes in the path arrive untouched, and a user and password in the URL become a Basic
  // header: "user:pass" encodes to "dXNlcjpwYXNz".
  std::vector<Case> cases = {
      {"POST", "/empty", nullptr, "POST /empty host=" + host + " cl=0 ct= te= expect= accept= len=0 body=0"},
      {"GET", "/a/./b/../c%2Fd?q=a%20b&x", nullptr,
       "GET /a/./b/../c%2Fd?q=a%20b&x host=" + host + " cl= ct= te= expect= accept= len=0 body=0"},
      {"DELETE", "/d", [](Request& r) { r.host = "named.example"; },
       "DELETE /d host=named.example cl= ct= te= expect= accept= len=0 body=0"},
      {"PUT", "/stream",
       [](Request& r) {
         r.body = std::make_shared<PatternReader>(300000);
         // With the length unknown, the transport has to use chunked encoding and must not send a
         // Content-Length.
         r.contentLength = -1;
       },
       "PUT /stream host=" + host + " cl= ct= te=chunked expect= accept= len=-1 body=300000"},
      {"POST", "/sized",
       [](Request& r) {
         r.body = StringBody("hello");
         r.contentLength = 5;
         r.header.Set("Content-Type", "text/plain");
         r.header.Set("Accept", "*/*");
       },
       "POST /sized host=" + host + " cl=5 ct=text/plain te= expect= accept=*/* len=5 body=5 data=hello"},
      // One connection carries them all: what a request sets must not leak into the next.
      {"GET", "/after-body", nullptr, "GET /after-body host=" + host + " cl= ct= te= expect= accept= len=0 body=0"},
      {"PUT", "/small",
       [](Request& r) {
         r.body = StringBody("abc");
         r.contentLength = 3;
         r.header.Set("X-Tag", "one");
       },
       "PUT /small host=" + host + " cl=3 ct= te= expect= accept= len=3 body=3 data=abc tag=one"},
      {"PUT", "/small",
       [](Request& r) {
         // Same path and same length as the case before, but no X-Tag. A header buffer that was
         // reused without being cleared would show the old tag here.
         r.body = StringBody("xyz");
         r.contentLength = 3;
       },
       "PUT /small host=" + host + " cl=3 ct= te= expect= accept= len=3 body=3 data=xyz"},
      {"HEAD", "/h", nullptr, "HEAD /h host=" + host + " cl= ct= te= expect= accept= len=0 body=0"},
      {"POST", "/empty", nullptr, "POST /empty host=" + host + " cl=0 ct= te= expect= accept= len=0 body=0"},
      {"GET", "/auth",
       [](Request& r) { r.url.user = url::UserInfo{"user", "pass"}; },
       "GET /auth host=" + host + " cl= ct= te= expect= accept= len=0 body=0 auth=Basic dXNlcjpwYXNz"},
      {"GET", "/plain", nullptr, "GET /plain host=" + host + " cl= ct= te= expect= accept= len=0 body=0"},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(c.method, ts.base + c.path);
    ASSERT_EQ(req.err, nullptr);
    // Cases with a null setup send the request just as NewRequest built it.
    if (c.setup) c.setup(req.value);
    auto [resp, err] = tr->RoundTrip(Context(), req.value);
    ASSERT_EQ(err, nullptr) << c.path << ": " << ErrText(err);
    Body(*resp);
    // The handler locks the same mutex, so the lock is taken after the reply is in and released at
    // the end of the turn. Held across RoundTrip, it would leave both sides waiting for each
    // other.
    std::lock_guard g(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.want);
  }

  // A body shorter than its declared length fails the call, and the transport closes it.
  auto shortReq = NewRequest("PUT", ts.base + "/short");
  // Keeps its own reference to the reader, so that closed can be checked after the transport has
  // finished with it.
  auto body = std::make_shared<PatternReader>(10);
  shortReq.value.body = body;
  // Ten bytes are promised too many. The server would wait for them, so the client has to notice
  // the gap and give up the exchange.
  shortReq.value.contentLength = 20;
  auto shortResp = tr->RoundTrip(Context(), shortReq.value);
  EXPECT_EQ(ErrText(shortResp.err), "http: ContentLength=20 with Body length 10");
  EXPECT_TRUE(body->closed);

  // Header injection is refused before anything is sent.
  auto bad = NewRequest("GET", ts.base + "/x");
  // A line break in a value would end the header and start another, so the server would see an
  // "Injected" header that the caller did not set as one.
  bad.value.header.Set("X-Evil", "a\r\nInjected: yes");
  EXPECT_NE(tr->RoundTrip(Context(), bad.value).err, nullptr);
}

TEST(ClientServerTest, OnlyHttpAndHttpsAreSpoken) {
  TestServer ts;
  ts.mux->HandleFunc("/to-file", [](ResponseWriter& w, Request&) {
    w.header().Set("Location", "file:///etc/passwd");
    w.WriteHeader(302);
  });
  Client c = MakeClient(NewClientTransport({}));
  auto direct = c.Get(Context(), "file:///etc/passwd");
  EXPECT_EQ(ErrText(direct.err), "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
  // The first request succeeds and its reply points to a file URL. The scheme is checked again for
  // the redirect target, so it fails just like the direct call.
  auto redirected = c.Get(Context(), ts.base + "/to-file");
  ASSERT_NE(redirected.err, nullptr);
  EXPECT_NE(ErrText(redirected.err).find("unsupported protocol scheme \"file\""), std::string::npos);
}

TEST(ClientServerTest, RedirectsFollowTheRules) {
  TestServer ts;
  std::mutex mu;
  std::string last;
  ts.mux->HandleFunc("/see-other", [&](ResponseWriter& w, Request&) {
    w.header().Set("Location", "/landing");
    w.WriteHeader(303);
  });
  ts.mux->HandleFunc("/temporary", [&](ResponseWriter& w, Request&) {
    w.header().Set("Location", "/landing");
    w.WriteHeader(307);
  });
  ts.mux->HandleFunc("/elsewhere", [&, port = ts.Port()](ResponseWriter& w, Request&) {
    // The same server under another name. The host text differs from the one in ts.base, and that
    // is enough for it to count as another host.
    w.header().Set("Location", "http://localhost:" + std::to_string(port) + "/landing");
    w.WriteHeader(302);
  });
  ts.mux->HandleFunc("/loop", [&](ResponseWriter& w, Request&) {
    w.header().Set("Location", "/loop");
    w.WriteHeader(302);
  });
  ts.mux->HandleFunc("/landing", [&](ResponseWriter& w, Request& r) {
    auto [body, err] = ReadAll(*r.body);
    std::lock_guard g(mu);
    // Records the method, body and credentials that survived the redirect.
    last = r.method + " body=" + body + " auth=" + r.header.Get("Authorization");
  });
  Client c = MakeClient(NewClientTransport({}));
  auto post = [&](const std::string& path) {
    // The body is given as a string because a 307 makes the client send it a second time.
    auto req = NewRequest("POST", ts.base + path, std::string("payload"));
    req.value.header.Set("Authorization", "Bearer t");
    auto [resp, err] = c.Do(Context(), req.value);
    EXPECT_EQ(err, nullptr) << ErrText(err);
    if (resp) Body(*resp);
    // Taken after Do has returned, because the landing handler needs the same mutex to write last.
    std::lock_guard g(mu);
    return last;
  };
  // 303 turns the POST into a GET without a body, while 307 repeats the method and the body
  // unchanged. The 302 below also becomes a GET. The Authorization header stays as long as the
  // host is the same.
  EXPECT_EQ(post("/see-other"), "GET body= auth=Bearer t");
  EXPECT_EQ(post("/temporary"), "POST body=payload auth=Bearer t");
  EXPECT_EQ(post("/elsewhere"), "GET body= auth=");  // another host: credentials dropped
  auto loop = c.Get(Context(), ts.base + "/loop");
  EXPECT_NE(ErrText(loop.err).find("stopped after 10 redirects"), std::string::npos) << ErrText(loop.err);

  Client noFollow = MakeClient(c.transport);
  // This result from the callback means "stop here and give me this reply". The caller receives
  // the 302 itself without an error, where the default policy would go on to the limit of ten.
  noFollow.checkRedirect = [](const Request&, int) { return ErrUseLastResponse(); };
  auto [resp, err] = noFollow.Get(Context(), ts.base + "/loop");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(resp->statusCode, 302);
}

TEST(ClientServerTest, CompressedRepliesAreAskedForAndUnpacked) {
  TestServer ts;
  const std::string text(4000, 'z');  // small enough to go out with its length
  ts.mux->HandleFunc("/text", [&](ResponseWriter& w, Request& r) {
    // Packs the reply only if the client asked for gzip. The same route therefore serves the plain
    // transport at the end of the test.
    if (r.header.Get("Accept-Encoding").find("gzip") == std::string::npos) {
      w.WriteString(text);
      return;
    }
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the result can have, so one deflate call with Z_FINISH
    // is enough and no loop is needed.
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The buffer was sized for the worst case, so it is cut to the bytes really produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    w.header().Set("Content-Encoding", "gzip");
    w.WriteString(out);
  });
  auto gz = NewClientTransport({});
  auto [resp, err] = Get(*gz, ts.base + "/text");
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_TRUE(resp->uncompressed);
  // The length and the Content-Encoding header described the packed bytes. The caller gets
  // unpacked ones, so both are withdrawn and uncompressed records that this happened.
  EXPECT_EQ(resp->contentLength, -1);
  EXPECT_FALSE(resp->header.Has("Content-Encoding"));
  EXPECT_EQ(Body(*resp), text);

  // The unpacking of what the server sends, whole or not.
  auto gzipOf = [](const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  std::string big;  // larger than any one read, and not much smaller packed
  // A simple generator gives the same letters on each run, and its unsigned arithmetic wraps by
  // definition. From x = 1 the first step gives 1103527590. Shifted right by 16 that is 16838,
  // which leaves 16 when divided by 26, so the text starts with 'q'.
  for (uint32_t x = 1; big.size() < 300000;) {
    x = x * 1103515245u + 12345u;
    big += static_cast<char>('a' + (x >> 16) % 26);
  }
  const std::string packed = gzipOf(big);
  std::string corrupt = packed;
  // Starts at byte 40, past the gzip header, so the damage lies in the compressed data. The reader
  // therefore meets it after it has accepted the stream.
  for (size_t i = 40; i < 80; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  struct Case {
    std::string name, sent, want;
    bool fails;
  };
  // gzip allows several members in a row, which must come out as one text. An empty body is
  // accepted as empty. Cutting nine bytes removes the eight byte trailer and one byte of data, so
  // the end of the stream is missing and must be reported.
  const std::vector<Case> cases = {
      {"big", packed, big, false},
      {"two-members", gzipOf("first ") + gzipOf("second"), "first second", false},
      {"empty", "", "", false},
      {"cut-short", packed.substr(0, packed.size() - 9), "", true},
      {"corrupt", corrupt, "", true},
  };
  for (const auto& c : cases) {
    // c is captured by reference, which works because cases outlives the requests made in this
    // loop.
    ts.mux->HandleFunc("/gz/" + c.name, [&c](ResponseWriter& w, Request&) {
      w.header().Set("Content-Encoding", "gzip");
      w.WriteString(c.sent);
    });
    auto r = Get(*gz, ts.base + "/gz/" + c.name);
    // Damaged data does not fail the call itself. The error appears while the body is read, so
    // callers have to check that as well.
    ASSERT_EQ(r.err, nullptr) << c.name << ": " << ErrText(r.err);
    EXPECT_TRUE(r.value->uncompressed) << c.name;
    auto [data, readErr] = ReadAll(*r.value->body);
    r.value->body->Close();
    if (c.fails) {
      EXPECT_NE(readErr, nullptr) << c.name;
    } else {
      EXPECT_EQ(readErr, nullptr) << c.name << ": " << ErrText(readErr);
      // Compares with == inside EXPECT_TRUE so that a failure prints the size and not 300000
      // characters, which EXPECT_EQ would do.
      EXPECT_TRUE(data == c.want) << c.name << ": " << data.size() << " bytes";
    }
  }

  auto plain = NewClientTransport(WithoutCompression());
  auto p = Get(*plain, ts.base + "/text");
  ASSERT_EQ(p.err, nullptr);
  EXPECT_FALSE(p.value->uncompressed);
  // Nothing was unpacked, so the length the server sent is still true and is passed on.
  EXPECT_EQ(p.value->contentLength, 4000);
  EXPECT_EQ(Body(*p.value), text);
}

TEST(ClientServerTest, ProxyChosenByOurRules) {
  TestServer proxy;
  std::string target;
  // A request to a proxy carries the full URL in its request line, not just the path. The proxy
  // learns the real target from it.
  proxy.mux->HandleFunc("/", [&](ResponseWriter& w, Request& r) { target = r.requestURI; });
  ProxyConfig pc;
  pc.httpProxy = proxy.server->Addr();
  auto tr = NewClientTransport(Proxied(pc));
  // The host name does not have to resolve, since the connection goes to the proxy and the name is
  // merely passed along.
  auto [resp, err] = Get(*tr, "http://through.example/path?q=1");
  ASSERT_EQ(err, nullptr) << ErrText(err);
  Body(*resp);
  EXPECT_EQ(target, "http://through.example/path?q=1");

  // An unreachable proxy fails as a proxy dial.
  ProxyConfig dead;
  dead.httpProxy = "127.0.0.1:" + std::to_string(ClosedPort());
  auto tr2 = NewClientTransport(Proxied(dead));
  Error perr = Get(*tr2, "http://through.example/").err;
  // Failing to reach the proxy is still a dial error, as it would be for the target itself. The
  // prefix in the text tells the two apart.
  EXPECT_TRUE(IsDialError(perr));
  EXPECT_EQ(ErrText(perr).rfind("proxyconnect tcp: dial tcp", 0), 0u) << ErrText(perr);
}

TEST(ClientServerTest, ServerAnswersExpectContinueAndLimitsBodies) {
  ServerConfig cfg;
  cfg.maxBodyBytes = 10;
  TestServer ts(cfg);
  ts.mux->HandleFunc("/echo", [](ResponseWriter& w, Request& r) {
    auto [body, err] = ReadAll(*r.body);
    // The limit shows up as an error while the handler reads the body, and turning it into a 413
    // is the handler's task.
    if (err == ErrBodyTooLarge()) {
      w.WriteHeader(413);
      return;
    }
    w.WriteString(body);
  });
  RawConn c(ts.Port());
  c.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The client holds its body back until this interim reply. The server sends it because the
  // handler has started to read.
  EXPECT_NE(c.ReadUntil("100 Continue\r\n\r\n", 2000).find("HTTP/1.1 100 Continue"), std::string::npos);
  c.Send("hello");
  std::string reply = c.ReadUntil("hello");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;

  // A reply sent without reading a body the client holds back ends the connection at once.
  ts.mux->HandleFunc("/reject", [](ResponseWriter& w, Request&) { w.WriteHeader(403); });
  RawConn held(ts.Port());
  held.Send("PUT /reject HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto t0 = std::chrono::steady_clock::now();
  // The text "never" does not arrive, so the call runs until the server closes the connection or
  // three seconds have passed.
  std::string rejected = held.ReadUntil("never", 3000);
  EXPECT_EQ(rejected.rfind("HTTP/1.1 403 ", 0), 0u) << rejected;
  // The handler did not read the body, so the client must not be told to send it. The connection
  // cannot be used again either, as the server could not know whether those five bytes were still
  // to come.
  EXPECT_EQ(rejected.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(held.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  RawConn big(ts.Port());
  big.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  // None of the 100 announced bytes are sent. The 413 must follow from the declared length alone,
  // or the server would wait for a body that does not come.
  EXPECT_EQ(big.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 413 ", 0), 0u);

  RawConn chunked(ts.Port());
  // The chunk size 14 is hexadecimal, so the chunk holds 20 bytes against a limit of 10. No length
  // is declared in advance, so the limit has to be noticed while reading.
  chunked.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n01234567890123456789\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 413 ", 0), 0u);
}

TEST(ClientServerTest, HandlerFailuresAreCaughtAndLogged) {
  TestServer ts;
  ts.mux->HandleFunc("/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  auto tr = NewClientTransport({});
  auto [resp, err] = Get(*tr, ts.base + "/boom");
  ASSERT_EQ(err, nullptr);
  // Nothing had been written when the handler threw, so the server could still answer with a full
  // 500 reply.
  EXPECT_EQ(resp->statusCode, 500);
  Body(*resp);
  EXPECT_NE(ts.Log().find("boom"), std::string::npos);
  // Shows that the server goes on working after the exception. A path without a handler gets the
  // default 404 text.
  auto missing = Get(*tr, ts.base + "/nothing-here");
  ASSERT_EQ(missing.err, nullptr);
  EXPECT_EQ(missing.value->statusCode, 404);
  EXPECT_EQ(Body(*missing.value), "404 page not found\n");
}

TEST(ClientServerTest, ServerTimeOuts) {
  ServerConfig cfg;
  // The two limits cover different waits. This one runs while a request's headers are incomplete,
  // and idleTimeout runs between requests on a kept connection.
  cfg.readHeaderTimeout = 200ms;
  cfg.idleTimeout = 200ms;
  TestServer ts(cfg);
  ts.mux->HandleFunc("/", [](ResponseWriter& w, Request&) { w.WriteString("ok"); });
  struct Case {
    const char* name;
    std::string send;
  };
  // The first text lacks the blank line that ends the headers, so the request stays incomplete.
  // The second is complete, so it is answered and then leaves the connection idle.
  for (const Case& c : {Case{"headers never finish", "GET / HTTP/1.1\r\nHost: x\r\n"},
                        Case{"idle after a reply", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}}) {
    RawConn conn(ts.Port());
    conn.Send(c.send);
    double took = Seconds([&] { conn.ReadUntil("never", 3000); });
    // The connection has to be closed by the server. Without this check, a read that merely ran
    // out of time would look much the same.
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
    EXPECT_LT(took, 1.5) << c.name;
  }
}

TEST(ClientServerTest, ShutdownLetsRequestsInFlightFinish) {
  TestServer ts;
  Latch started;
  ts.mux->HandleFunc("/work", [&](ResponseWriter& w, Request& r) {
    started.Signal();
    r.context().SleepFor(300ms);
    // Shutdown must wait for this handler without ending its context, and the reply tells the
    // client which of the two happened.
    w.WriteString(r.context().Done() ? "canceled" : "finished");
  });
  auto tr = NewClientTransport({});
  std::string got;
  std::thread client([&] {
    auto [resp, err] = Get(*tr, ts.base + "/work");
    ASSERT_EQ(err, nullptr) << ErrText(err);
    got = Body(*resp);
  });
  // Shutdown must not start before the request is inside its handler, or there would be nothing in
  // flight to wait for.
  ASSERT_TRUE(started.WaitFor(2s));
  // Longer than the 300 ms the handler needs, so a null result means the server drained and did
  // not run out of time.
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  EXPECT_EQ(ts.server->Shutdown(ctx), nullptr);
  // got is written by the client thread, so it may be read only after the join.
  client.join();
  EXPECT_EQ(got, "finished");
  // A new transport has no kept connection, so it must dial, and the port no longer accepts
  // connections.
  EXPECT_TRUE(IsDialError(Get(*NewClientTransport({}), ts.base + "/work").err));
}

}  // namespace
}  // namespace vamu::base::http
