// The server engine's admission and request bodies: requests refused on their heads cost nothing
// but their heads; the bodies held at once are counted by the bytes they really hold, and a read
// that finds no room waits for it; chunk lines and trailer sections are bounded.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/test_server.h"
#include "client_crowd.h"

namespace vamu::base::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using vamu::testing::SendSome;
using testing::TestServer;

// A server with "/" answering "ok" after reading the body (400 when a read fails), and a count
// of the handler calls. The handler grows its buffer by 1000 bytes before each read.
struct Fixture {
  explicit Fixture(ServerConfig cfg = {}) : ts(cfg) {
    ts.mux->HandleFunc("/", [this](ResponseWriter& w, Request& r) {
      ++calls;
      std::string body;
      for (;;) {
        size_t at = body.size();
        body.resize(at + 1000);
        auto [n, err] = r.body->Read(std::span<char>(body.data() + at, 1000));
        body.resize(at + n);
        if (err == ErrEOF()) break;
        if (err) {
          w.WriteHeader(400);
          return;
        }
      }
      w.WriteString("ok");
    });
  }
  uint64_t Held() { return ts.server->HeldBodyBytes(); }
  TestServer ts;
  std::atomic<int> calls{0};
};

std::string Post(size_t length, const std::string& path = "/") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}
const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(ServerBodyTest, RequestsRefusedByAdmissionCostOnlyTheirHeads) {
  ServerConfig cfg;
  cfg.maxHeldBodyBytes = 100000;
  cfg.admit = [](const Request& req) -> std::optional<Refusal> {
    if (req.header.Get("Authorization") == "yes") return std::nullopt;
    Refusal r;
    r.status = 401;
    r.header.Set("Content-Type", "application/json");
    r.header.Set("Connection", "keep-alive");  // the server's to say
    r.body = R"({"error":"unauthorized"})";
    return r;
  };
  Fixture f(cfg);
  const std::string part(1000, 'b');  // of a body of 16 MiB, the rest never comes
  struct Case {
    const char* name;
    std::string request;
    const char* body;  // expected reply body
  };
  for (const Case& c : {
           Case{"unknown path", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", R"({"error":"unauthorized"})"},
           Case{"HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
           Case{"a large body declared", Post(16 << 20) + part, R"({"error":"unauthorized"})"},
           Case{"a body behind 100 Continue", "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                              "Content-Length: 16777216\r\n\r\n",
                R"({"error":"unauthorized"})"},
           Case{"chunked", kChunkedHead + "3e8\r\n" + part, R"({"error":"unauthorized"})"},
       }) {
    SCOPED_TRACE(c.name);
    RawConn conn(f.ts.Port());
    conn.Send(c.request);
    std::string reply = conn.ReadUntil("never", 3000);  // well before a drain of the body would end
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("keep-alive"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Content-Length: 24\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body);
    EXPECT_TRUE(conn.closedByPeer());
    EXPECT_EQ(f.Held(), 0u);
  }
  EXPECT_EQ(f.calls, 0);
  // An admitted request is served, and keeps its connection.
  RawConn conn(f.ts.Port());
  conn.Send("POST / HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(conn.ReadReply().rfind("HTTP/1.1 200 ", 0), 0u);
  conn.Send("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\n\r\n");
  EXPECT_NE(conn.ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  EXPECT_FALSE(conn.closedByPeer());
}

// Waits until the server holds at least n bytes of bodies; the count then.
uint64_t AwaitHeld(Fixture& f, uint64_t n) {
  for (int i = 0; i < 250 && f.Held() < n; ++i) std::this_thread::sleep_for(20ms);
  return f.Held();
}

TEST(ServerBodyTest, BodiesHeldAtOnceAreCountedByTheBytesTheyHold) {
  ServerConfig cfg;
  cfg.maxHeldBodyBytes = 100000;
  cfg.maxBodyBytes = 50000;
  cfg.heldBodyWait = 1000ms;
  Fixture f(cfg);
  // Declared lengths count for nothing: bodies whose bytes have not come, of known length or not,
  // hold what came and the room their handler offers for the rest.
  RawConn declared(f.ts.Port());
  declared.Send(Post(50000) + "b");
  RawConn chunked(f.ts.Port());
  chunked.Send(kChunkedHead + "c350\r\nbbb");  // 50,000 bytes to come, 3 of them sent
  for (int i = 0; i < 250 && f.calls < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(f.calls, 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.Held(), 2004u);

  // Bodies that come whole but their last byte hold what they sent, and the room for the rest.
  RawConn held(f.ts.Port());
  held.Send(Post(50000) + std::string(49999, 'b'));
  EXPECT_EQ(AwaitHeld(f, 53003), 53003u);
  RawConn fits(f.ts.Port());
  fits.Send(Post(40000) + std::string(39999, 'b'));
  EXPECT_EQ(AwaitHeld(f, 94002), 94002u);

  // A body that finds no room waits for it: here it comes as a held body ends.
  RawConn waits(f.ts.Port());
  waits.Send(Post(20000) + std::string(20000, 'b'));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(f.Held(), cfg.maxHeldBodyBytes);
  held.Send("b");
  EXPECT_NE(held.ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  std::string reply = waits.ReadUntil("\r\n\r\nok");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;

  // One that finds none in time is refused with 503, and its connection closed.
  RawConn again(f.ts.Port());
  again.Send(Post(50000) + std::string(49999, 'b'));
  EXPECT_EQ(AwaitHeld(f, 94002), 94002u);
  RawConn refused(f.ts.Port());
  refused.Send(Post(20000) + std::string(20000, 'b'));
  reply = refused.ReadUntil("never", 5000);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(refused.closedByPeer());
  EXPECT_NE(f.ts.Log().find("request bodies held at once would pass 100000 bytes"), std::string::npos) << f.ts.Log();
  EXPECT_EQ(f.Held(), 94002u);

  // The bodies held end, and their room comes back.
  again.Send("b");
  fits.Send("b");
  EXPECT_NE(again.ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  EXPECT_NE(fits.ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  declared.Close();
  chunked.Close();
  for (int i = 0; i < 250 && f.Held() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.Held(), 0u);
  RawConn after(f.ts.Port());
  after.Send(Post(50000) + std::string(50000, 'b'));
  EXPECT_NE(after.ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
}

// A declared length was taken from the room at once, and held while the handler ran.
TEST(ServerBodyTest, AHandlerThatReadsNothingHoldsNoRoom) {
  ServerConfig cfg;
  cfg.maxHeldBodyBytes = 100000;
  Fixture f(cfg);
  testing::Latch release;
  std::atomic<int> waiting{0};
  f.ts.mux->HandleFunc("/wait", [&](ResponseWriter& w, Request&) {
    ++waiting;
    release.WaitFor(10s);
    w.WriteHeader(401);
  });
  std::vector<std::unique_ptr<RawConn>> refused;
  for (int i = 0; i < 3; ++i) {
    refused.push_back(std::make_unique<RawConn>(f.ts.Port()));
    refused.back()->Send(Post(50000, "/wait") + "b");
  }
  for (int i = 0; i < 250 && waiting < 3; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(waiting, 3);
  RawConn report(f.ts.Port());
  report.Send(Post(2) + "{}");
  std::string reply = report.ReadUntil("\r\n\r\nok", 3000);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  release.Signal();
  for (auto& c : refused) EXPECT_EQ(c->ReadUntil("never").rfind("HTTP/1.1 401 ", 0), 0u);
}

TEST(ServerBodyTest, ChunkLinesAndTrailersAreBounded) {
  ServerConfig cfg;
  cfg.maxHeaderBytes = 16 * 1024;  // the body's buffer still holds 64 KiB
  Fixture f(cfg);
  std::string trailers;
  while (trailers.size() < 200 * 1024) trailers += "X-T" + std::to_string(trailers.size()) + ": " + std::string(1000, 't') + "\r\n";
  struct Case {
    const char* name;
    std::string body;  // after the chunked head
    bool served;
  };
  for (const Case& c : {
           Case{"short extensions and trailers", "5;a=b;c=\"d\"\r\nhello\r\n0;e\r\nX-T: 1\r\n\r\n", true},
           Case{"an extension of 4 KiB", "5;" + std::string(4094, 'a') + "\r\nhello\r\n0\r\n\r\n", true},
           Case{"an extension over 4 KiB", "5;" + std::string(5000, 'a') + "\r\nhello\r\n0\r\n\r\n", false},
           Case{"an extension of 1 MiB", "5;" + std::string(1 << 20, 'a') + "\r\nhello\r\n0\r\n\r\n", false},
           Case{"an extension of the last chunk", "5\r\nhello\r\n0;" + std::string(5000, 'a') + "\r\n\r\n", false},
           Case{"200 KiB of trailers", "5\r\nhello\r\n0\r\n" + trailers + "\r\n", false},
       }) {
    SCOPED_TRACE(c.name);
    RawConn conn(f.ts.Port());
    std::thread sender([&] { SendSome(conn.fd(), kChunkedHead + c.body); });
    std::string reply = conn.ReadUntil(c.served ? "\r\n\r\nok" : "never", 5000);
    sender.join();
    EXPECT_EQ(reply.rfind(c.served ? "HTTP/1.1 200 " : "HTTP/1.1 400 ", 0), 0u) << reply.substr(0, 200);
    if (c.served) {
      conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // and the connection is kept
      EXPECT_NE(conn.ReadUntil("\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
    } else {
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
}

}  // namespace
}  // namespace vamu::base::http
