// The server engine against requests a hostile client sends: each may end its own connection,
// never the process, and the server goes on serving the next client; clients that trickle their
// requests, do not read their replies or hold bodies are cut at the limits and cannot keep others
// out; requests refused on their head are answered at once.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/http/test_server.h"
#include "sanitizers.h"

namespace vamu::base::http {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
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
    std::string reply = c.ReadUntil("\r\n\r\nok", 30000);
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

// Waits until cond holds, up to a deadline no loaded machine should reach; cond's last value.
bool Eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 30s; !cond() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Waits until n handlers have started.
void AwaitHandlers(const std::atomic<int>& entered, int n) {
  Eventually([&] { return entered >= n; });
  ASSERT_EQ(entered, n);
}

TEST(ServerHostileTest, ClientsThatTrickleTheirHeadsCannotKeepOthersOut) {
  Latch release;
  std::atomic<int> entered{0};
  auto wait = [&](ResponseWriter& w, Request&) {
    ++entered;
    release.WaitFor(10s);  // as a hand-out waits for its task
    w.WriteString("ok");
  };
  ServerConfig cfg;
  cfg.maxConns = 4;  // and the default 60 s for a head: far longer than this test waits
  cfg.shedAfter = 100ms;
  Fixture f(cfg);
  f.ts.mux->HandleFunc("/wait", wait);
  RawConn serving(f.ts.Port());
  serving.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  AwaitHandlers(entered, 1);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawConn>(f.ts.Port()));
    slow.back()->Send("GET / HTTP/1.1\r\n");
  }
  // Each newcomer is answered: the connection that trickled its head longest makes room.
  for (int i = 0; i < 3; ++i) f.ExpectServed();
  EXPECT_EQ(slow.front()->ReadUntil("never", 2000), "");
  EXPECT_TRUE(slow.front()->closedByPeer());
  EXPECT_NE(f.ts.Log().find("4 connections open, the most allowed; "),
            std::string::npos)
      << f.ts.Log();
  // A request being served is never closed for room.
  release.Signal();
  std::string reply = serving.ReadUntil("\r\n\r\nok");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;

  // When every connection is serving a request, the next client waits for one to end.
  Latch go;
  entered = 0;
  ServerConfig two;
  two.maxConns = 2;
  Fixture g(two);
  g.ts.mux->HandleFunc("/wait", [&](ResponseWriter& w, Request&) {
    ++entered;
    go.WaitFor(10s);
    w.WriteString("ok");
  });
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<RawConn>(g.ts.Port()));
    busy.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  AwaitHandlers(entered, 2);
  RawConn waiting(g.ts.Port());
  waiting.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(waiting.ReadUntil("ok", 300), "");
  go.Signal();
  reply = waiting.ReadUntil("\r\n\r\nok");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  for (auto& c : busy) EXPECT_NE(c->ReadUntil("\r\n\r\nok").find("ok"), std::string::npos);
}

// The lowest descriptor number not in use.
int LowestFreeFd() {
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// Whether the server, in this process, has read every byte c sent: its end of the connection
// (the socket whose peer is c) holds none unread. False while the server has not accepted c.
bool ServerReadAll(const RawConn& c) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 || plen != sizeof peer) continue;
    if (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr) continue;
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
  }
  return false;
}

TEST(ServerHostileTest, OutOfDescriptorsAcceptMakesRoomFromATricklingClient) {
  // The test leaves its process no free descriptor for a while, and UBSan's check of a dynamic
  // type reads memory through a pipe: there it fails, and reports a fault that is not there.
  if (vamu::testing::kAddressSanitized) GTEST_SKIP() << "the sanitizers' runtime needs descriptors this test takes away";
  ServerConfig cfg;
  cfg.shedAfter = 0ms;
  Fixture f(cfg);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawConn>(f.ts.Port()));
    slow.back()->Send("GET / HTTP/1.1\r\n");
  }
  // Once this client is answered, the server has taken the four before it. No descriptor is
  // closed from here on, so each one the server took lies below the lowest free one, the limit.
  RawConn probe(f.ts.Port());
  probe.Send("GET /noread HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(probe.ReadUntil("\r\n\r\nok").find("ok"), std::string::npos);
  // A head whose bytes wait unread is owed to the server, not to its client, and is not closed
  // for room: the four trickle only once the server has read what they sent.
  for (const auto& c : slow) ASSERT_TRUE(Eventually([&] { return ServerReadAll(*c); }));
  int newcomer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(newcomer, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(LowestFreeFd());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(f.ts.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  bool sent = ::connect(newcomer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(newcomer, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string reply;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (sent && reply.find("\r\n\r\nok") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{newcomer, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(newcomer, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(newcomer);
  ASSERT_TRUE(sent);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply << f.ts.Log();
  EXPECT_EQ(slow.front()->ReadUntil("never", 2000), "");
  EXPECT_TRUE(slow.front()->closedByPeer());
  EXPECT_NE(f.ts.Log().find("accept: "), std::string::npos) << f.ts.Log();
  f.ExpectServed();
}

// A handler that writes a reply of n MiB, counting writes that fail.
HandlerFunc BigReply(int mib, std::atomic<int>& failed) {
  return [mib, &failed](ResponseWriter& w, Request&) {
    const std::string piece(64 * 1024, 'x');
    for (int i = 0; i < mib * 16; ++i) {
      if (w.Write(piece).err) {
        ++failed;
        return;
      }
    }
  };
}

// A server with room for two connections, one taken by a request whose handler waits until
// Finish, as a hand-out waits for its task.
struct HalfFull {
  explicit HalfFull(std::chrono::milliseconds shedAfter) : f([&] {
    ServerConfig cfg;
    cfg.maxConns = 2;
    cfg.shedAfter = shedAfter;
    return cfg;
  }()) {
    f.ts.mux->HandleFunc("/wait", [this](ResponseWriter& w, Request&) {
      ++entered;
      release.WaitFor(10s);
      w.WriteString("ok");
    });
    serving = std::make_unique<RawConn>(f.ts.Port());
    serving->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    AwaitHandlers(entered, 1);
  }
  // Lets the handler answer: its connection was never closed for room.
  void Finish() {
    release.Signal();
    std::string reply = serving->ReadUntil("\r\n\r\nok");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  }

  Latch release;
  std::atomic<int> entered{0};
  Fixture f;
  std::unique_ptr<RawConn> serving;
};

TEST(ServerHostileTest, ClientsThatDoNotReadTheirRepliesCannotKeepOthersOut) {
  std::atomic<int> failed{0};
  HalfFull h(200ms);
  Fixture& f = h.f;
  f.ts.mux->HandleFunc("/big", BigReply(16, failed));
  RawConn deaf(f.ts.Port(), 4096);
  deaf.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // its reply fills the buffers, and waits
  EXPECT_EQ(failed, 0);
  // The newcomer is answered: the reply nobody reads stops waiting on its client, not the
  // handler at work.
  f.ExpectServed();
  Eventually([&] { return failed != 0; });
  EXPECT_EQ(failed, 1);
  h.Finish();
}

TEST(ServerHostileTest, AReplyTheClientTakesNothingOfEndsItsConnection) {
  std::atomic<int> failed{0};
  ServerConfig cfg;
  cfg.writeStallLimit = 1000ms;
  Fixture f(cfg);
  f.ts.mux->HandleFunc("/big", BigReply(8, failed));
  RawConn deaf(f.ts.Port(), 4096);
  deaf.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  Eventually([&] { return failed != 0; });
  EXPECT_EQ(failed, 1);
  deaf.ReadUntil("never", 5000);
  EXPECT_TRUE(deaf.closedByPeer());

  // A client that reads slowly, with pauses shorter than the limit, gets its whole reply.
  RawConn slow(f.ts.Port());
  slow.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  size_t got = 0;
  std::vector<char> buf(1 << 20);
  while (got < (8u << 20)) {
    std::this_thread::sleep_for(20ms);
    pollfd p{slow.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(slow.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_GT(got, 8u << 20);  // the head and the whole body
  EXPECT_EQ(failed, 1);
}

TEST(ServerHostileTest, RequestsRefusedOnTheirHeadAreAnsweredAtOnceAndClosed) {
  ServerConfig cfg;
  cfg.maxBodyBytes = 300000;
  Fixture f(cfg);
  f.ts.mux->HandleFunc("/refuse", [](ResponseWriter& w, Request&) { w.WriteHeader(401); });
  const std::string part(1000, 'b');  // of a body of 200,000 bytes, the rest never comes
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  };
  for (const Case& c : {
           Case{"refused by the handler", "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n",
                "HTTP/1.1 401 "},
           Case{"refused by the handler, chunked",
                "POST /refuse HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n30d40\r\n", "HTTP/1.1 401 "},
           Case{"declared length over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 400000\r\n\r\n",
                "HTTP/1.1 413 "},
           Case{"bad head", "POST / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n", "HTTP/1.1 400 "},
       }) {
    SCOPED_TRACE(c.name);
    RawConn conn(f.ts.Port());
    conn.Send(c.head + part);
    // Well before the body could have been read or drained (a drain would wait 5 s for it).
    std::string reply = conn.ReadUntil("\r\n\r\n", 3000);
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    conn.ReadUntil("never", 3000);
    EXPECT_TRUE(conn.closedByPeer());
  }
  // A body the handler reads, and a request without one, keep the connection.
  RawConn conn(f.ts.Port());
  conn.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + part);
  EXPECT_EQ(conn.ReadReply().rfind("HTTP/1.1 200 ", 0), 0u);
  conn.Send("GET /noread HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(conn.ReadReply().rfind("HTTP/1.1 200 ", 0), 0u);
  conn.Send("GET /noread HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(conn.ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  EXPECT_FALSE(conn.closedByPeer());
}

TEST(ServerHostileTest, AFreshConnectionIsNotClosedForRoom) {
  HalfFull h(1000ms);
  Fixture& f = h.f;
  RawConn fresh(f.ts.Port());  // its head is on its way
  std::this_thread::sleep_for(50ms);
  RawConn newcomer(f.ts.Port());
  newcomer.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  fresh.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  std::string reply = fresh.ReadUntil("\r\n\r\nok");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  // Once the kept connection has waited long enough for its next request, it makes room.
  reply = newcomer.ReadUntil("\r\n\r\nok");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  fresh.ReadUntil("never", 2000);
  EXPECT_TRUE(fresh.closedByPeer());
  h.Finish();
}

TEST(ServerHostileTest, RequestsAreTimeLimitedButHandlersAreNot) {
  ServerConfig cfg;
  cfg.readHeaderTimeout = 500ms;
  cfg.readTimeout = 1000ms;
  Fixture f(cfg);
  f.ts.mux->HandleFunc("/wait", [](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(1500ms);  // longer than any read limit
    w.WriteString("ok");
  });
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 100 ms apart; then the client sends no more
    bool served;
  };
  for (const Case& c : {
           Case{"head in time", {"GET /wait HTTP/1.1\r\n", "Host: x\r\n\r\n"}, true},
           Case{"body in time", {head + "01234", "56789"}, true},
           Case{"head stalls", {"GET / HTTP/1.1\r\n", "Host: x\r\n"}, false},
           Case{"body stalls", {head + "01", "23", "45"}, false},
       }) {
    SCOPED_TRACE(c.name);
    RawConn conn(f.ts.Port());
    for (const std::string& piece : c.pieces) {
      conn.Send(piece);
      std::this_thread::sleep_for(100ms);
    }
    std::string reply = conn.ReadUntil("\r\n\r\nok", 4000);
    if (c.served) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
      // and the connection is kept for the next request
      conn.Send("GET /noread HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(conn.ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
    } else {
      EXPECT_EQ(reply.find("200"), std::string::npos) << reply;
      conn.ReadUntil("never", 4000);
      EXPECT_TRUE(conn.closedByPeer());
    }
  }

  // With no time-out configured, the header time limit still ends a connection that sends
  // nothing, a request that never finishes its headers, and the wait for the next request.
  ServerConfig limited;
  limited.headerTimeLimit = 200ms;
  Fixture g(limited);
  for (const char* send : {"", "GET / HTTP/1.1\r\nHost: x\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    RawConn conn(g.ts.Port());
    conn.Send(send);
    conn.ReadUntil("never", 10000);
    EXPECT_TRUE(conn.closedByPeer()) << send;
  }
}

}  // namespace
}  // namespace vamu::base::http
