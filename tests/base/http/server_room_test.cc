// The wait of a client at the connection cap: bounded by about shedAfter whatever the open
// connections do (call often on kept connections, as a status page's readers may), unless every
// connection's handler is at work, which is never closed for room.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/http/test_server.h"

namespace vamu::base::http {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
using testing::RawConn;
using testing::TestServer;
using Steady = std::chrono::steady_clock;

TEST(ServerRoomTest, KeptConnectionsThatCallOftenLeaveNewcomersServed) {
  ServerConfig cfg;
  cfg.maxConns = 4;
  cfg.shedAfter = 300ms;
  TestServer ts(cfg);
  ts.mux->HandleFunc("/", [](ResponseWriter& w, Request&) { w.WriteString("ok"); });
  Latch release;
  std::atomic<int> entered{0};
  ts.mux->HandleFunc("/wait", [&](ResponseWriter& w, Request&) {
    ++entered;
    release.WaitFor(20s);  // as a hand-out waits for its task
    w.WriteString("ok");
  });
  RawConn atWork(ts.Port());
  atWork.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 500 && entered == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entered, 1);

  // Three kept connections, each calling every 100 ms, well within shedAfter; one that is closed
  // opens anew and calls on.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, reopened{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto conn = std::make_unique<RawConn>(ts.Port());
      while (!stop) {
        conn->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        if (conn->ReadReply(2000).ends_with("ok")) {
          ++answered;
        } else {
          ++reopened;
          conn = std::make_unique<RawConn>(ts.Port());
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  // Newcomers, one after another, each get in after about shedAfter, and keep their
  // connections.
  std::vector<std::unique_ptr<RawConn>> newcomers;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Steady::now();
    newcomers.push_back(std::make_unique<RawConn>(ts.Port()));
    newcomers.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(newcomers.back()->ReadReply(10000).ends_with("ok")) << i;
    EXPECT_LT(Steady::now() - t0, 3s) << i;
  }
  std::this_thread::sleep_for(500ms);  // for the callers to see their connections closed
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_GT(answered, 0);
  EXPECT_GT(reopened, 0);
  EXPECT_NE(ts.Log().find("4 connections open, the most allowed; "), std::string::npos) << ts.Log();
  // The handler at work was never cut.
  release.Signal();
  std::string reply = atWork.ReadUntil("\r\n\r\nok");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
}

}  // namespace
}  // namespace vamu::base::http
