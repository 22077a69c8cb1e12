/*
 * Runs the worker's status endpoint on loopback ports and queries it with a real HTTP client.
 * Running owns the endpoint and its serving thread for the length of a test, and Call turns one
 * request into a status and a body. The remaining tests cover how defaults are filled in and what
 * Load does when its port is taken.
 */
#include "vamuimport/web/web.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "base/json.h"
#include "foundation/log_capture.h"

namespace vamu::web {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;

struct Reply {
  int status = 0;
  std::string body;
};

// Sends one request, limited to 30 seconds. A failed request is recorded as a test failure and
// gives a Reply with status 0, so the caller's own checks fail as well instead of reading a null
// response.
Reply Call(const std::string& method, const std::string& url) {
  http::Client cli{http::NewClientTransport({}), 30s, nullptr};
  auto [u, perr] = base::url::Parse(url);
  EXPECT_EQ(perr, nullptr);
  http::Request req;
  req.method = method;
  req.url = u;
  auto [resp, err] = cli.Do({}, req);
  EXPECT_EQ(err, nullptr) << base::ErrText(err);
  if (err) return {};
  return {resp->statusCode, base::ReadAll(*resp->body).value};
}

// An endpoint on a free loopback port, served on a thread of the test.
struct Running {
  // Port 0 lets the system pick a free port; the empty timeouts are filled in by WithDefaults.
  explicit Running(std::shared_ptr<metrics::Metrics> m) : ep(WithDefaults({"127.0.0.1:0", {}, {}, {}, {}, m})) {
    // Listening before the thread starts means that Addr() already names the real port and a
    // client can connect even if Serve has not begun.
    EXPECT_EQ(ep.Listen(), nullptr);
    serving = std::thread([this] { ep.Serve(); });
  }
  // Close comes first because it makes Serve return; joining before it would wait forever, and
  // destroying a thread that was not joined ends the process.
  ~Running() {
    ep.Close();
    serving.join();
  }
  std::string base() const { return "http://" + ep.Addr(); }
  Endpoint ep;
  std::thread serving;
};

TEST(StatusEndpoint, ServesTheDocumentOnItsRouteOnly) {
  auto m = metrics::NewMetricsWithIPs({"10.1.2.3"});
  m->Start();
  m->AddExecutorMetrics(metrics::NewExecutorMetrics(0));
  Running r(m);
  for (const char* method : {"GET", "POST"}) {
    Reply rep = Call(method, r.base() + std::string(WorkerInfoPath));
    EXPECT_EQ(rep.status, 200) << method;
    auto [doc, err] = base::json::Parse(rep.body);
    ASSERT_EQ(err, nullptr) << rep.body;
    EXPECT_EQ(doc.Find("ips")->items.at(0).s, "10.1.2.3");
    EXPECT_EQ(doc.Find("executors")->items.size(), 1u);
  }
  Reply other = Call("GET", r.base() + "/api/v1/other");
  EXPECT_EQ(other.status, 404);
}

TEST(StatusEndpoint, NoMetricsIsA500WithAnErrorBody) {
  Running r(nullptr);
  Reply rep = Call("GET", r.base() + std::string(WorkerInfoPath));
  EXPECT_EQ(rep.status, 500);
  EXPECT_EQ(rep.body, R"({"error":"worker metrics is nil"})");
}

TEST(StatusEndpoint, Defaults) {
  Config d = WithDefaults({});
  EXPECT_EQ(d.BindAddr, "127.0.0.1:7900");
  for (auto t : {d.ReadTimeout, d.ReadHeaderTimeout, d.WriteTimeout, d.IdleTimeout}) EXPECT_EQ(t, 5s);
  // Only positive timeouts are kept: 1ms and 2ms stay, while -3ms and 0ms are replaced by 5s.
  Config kept = WithDefaults({"0.0.0.0:1", 1ms, -3ms, 2ms, 0ms, nullptr});
  EXPECT_EQ(kept.BindAddr, "0.0.0.0:1");
  EXPECT_EQ(kept.ReadTimeout, 1ms);
  EXPECT_EQ(kept.ReadHeaderTimeout, 5s);
  EXPECT_EQ(kept.WriteTimeout, 2ms);
  EXPECT_EQ(kept.IdleTimeout, 5s);
}

TEST(StatusEndpoint, LoadOnABusyPortLogsOnceAndReturns) {
  // Holds the port for the whole test, so the second bind in Load has to fail.
  Running busy(nullptr);
  testing::LogCapture cap;
  Load({busy.ep.Addr(), {}, {}, {}, {}, metrics::NewMetricsWithIPs({})});
  const std::string want = "web server start error:";
  // Polls for up to 3000 * 10 ms = 30 seconds, since the message need not be there yet when Load
  // returns.
  for (int i = 0; i < 3000; ++i) {
    {
      // The lock is released before the sleep, so that a logging thread can write in between.
      std::lock_guard g(cap.w.mu);
      if (cap.w.s.find(want) != std::string::npos) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard g(cap.w.mu);
  EXPECT_NE(cap.w.s.find(want), std::string::npos) << cap.w.s;
  // The first and the last occurrence are at the same place, so the message was logged exactly
  // once.
  EXPECT_EQ(cap.w.s.find(want), cap.w.s.rfind(want));
}

}  // namespace
}  // namespace vamu::web
