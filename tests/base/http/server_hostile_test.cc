// The server engine against requests a hostile client sends: each may end its own connection,
// never the process, and the server goes on serving the next client.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/http/test_server.h"

namespace vamu::base::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestServer;

const std::string kHuge(70 * 1024, 'a');  // over the 64 KiB a header field can hold

// A server with "/" answering "ok" after reading the body, "/noread" answering without reading
// it, and a count of the handler calls.
struct Fixture {
  explicit Fixture(ServerConfig cfg = {}) : ts(cfg) {
    ts.mux->HandleFunc("/", [this](ResponseWriter& w, Request& r) {
      ++calls;
      auto [body, err] = ReadAll(*r.body);
      if (err) {
        w.WriteHeader(400);
        return;
      }
      w.WriteString("ok");
    });
    ts.mux->HandleFunc("/noread", [this](ResponseWriter& w, Request&) {
      ++calls;
      w.WriteString("ok");
    });
  }
  // A well-formed request on a new connection is answered.
  void ExpectServed() {
    RawConn c(ts.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = c.ReadUntil("\r\n\r\nok");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  }
  TestServer ts;
  std::atomic<int> calls{0};
};

// The reply's status line, or "" when the server closed without one.
std::string Status(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(ServerHostileTest, OversizedFieldsEndOnlyTheirConnection) {
  Fixture f;
  struct Case {
    const char* name;
    std::string request;
    const char* status;  // expected status line prefix; "" when the reply may already be sent
  };
  const std::string chunkedHead = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
  for (const Case& c : {
           Case{"header value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + kHuge + "\r\n\r\n", "HTTP/1.1 431 "},
           Case{"header name", "GET / HTTP/1.1\r\nHost: x\r\n" + kHuge + ": v\r\n\r\n", "HTTP/1.1 431 "},
           Case{"trailer read by the handler", "POST / HTTP/1.1\r\n" + chunkedHead + "X-T: " + kHuge + "\r\n\r\n",
                "HTTP/1.1 400 "},
           Case{"trailer drained", "POST /noread HTTP/1.1\r\n" + chunkedHead + "X-T: " + kHuge + "\r\n\r\n", ""},
       }) {
    SCOPED_TRACE(c.name);
    RawConn conn(f.ts.Port());
    conn.Send(c.request);
    std::string reply = conn.ReadUntil("never", 5000);
    EXPECT_TRUE(conn.closedByPeer());
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << Status(reply);
    f.ExpectServed();
  }
}

TEST(ServerHostileTest, BodiesThatCannotBeFramedAreRefused) {
  Fixture f;
  const std::string next = "GET /noread HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* framing : {
           "Transfer-Encoding: gzip\r\n",
           "Transfer-Encoding: identity\r\n",
           "Transfer-Encoding: chunked, gzip\r\n",
           "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n",
           "Content-Length: 9223372036854775808\r\n",
           "Content-Length: 18446744073709551615\r\n",
       }) {
    SCOPED_TRACE(framing);
    int before = f.calls;
    RawConn conn(f.ts.Port());
    // The body is itself a request: read as anything but this request's body, it is served.
    conn.Send("POST / HTTP/1.1\r\nHost: x\r\n" + std::string(framing) + "\r\n" + next);
    std::string reply = conn.ReadUntil("never", 5000);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << Status(reply);
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
    EXPECT_TRUE(conn.closedByPeer());
    EXPECT_EQ(f.calls, before);
  }
  f.ExpectServed();
}

TEST(ServerHostileTest, HalfSentRequestsAreCappedAndTimedOut) {
  ServerConfig cfg;
  cfg.maxConns = 3;
  cfg.headerTimeLimit = 0ms;
  Fixture f(cfg);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(f.ts.Port()));
    held.back()->Send("GET / HTTP/1.1\r\n");
  }
  // The kernel queues the next client; the server takes it once a connection ends.
  RawConn waiting(f.ts.Port());
  waiting.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(waiting.ReadUntil("ok", 300), "");
  held.front()->Close();
  std::string reply = waiting.ReadUntil("\r\n\r\nok");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_NE(f.ts.Log().find("3 connections open"), std::string::npos) << f.ts.Log();

  // With no time-out configured, the header time limit still ends a request that never
  // finishes its headers, and the wait for the next request.
  ServerConfig limited;
  limited.headerTimeLimit = 200ms;
  Fixture g(limited);
  for (const char* send : {"GET / HTTP/1.1\r\nHost: x\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    RawConn conn(g.ts.Port());
    conn.Send(send);
    conn.ReadUntil("never", 10000);
    EXPECT_TRUE(conn.closedByPeer()) << send;
  }
}

}  // namespace
}  // namespace vamu::base::http
