/*
 * Runs the diagnostics pages on a local test server and reads them back over HTTP.
 * InstallDiagnostics puts the handlers on a mux and reports an error if they are there already,
 * and DiagnosticsServerConfig supplies the limits that keep idle or slow clients from holding the
 * listener. The second test goes below the HTTP client to raw connections, because it has to leave
 * requests unfinished.
 */
#include "vamuimport/entry/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/http/client.h"
#include "base/http/test_server.h"
#include "base/io.h"
#include "base/json.h"

namespace vamu::entry {
namespace {

std::pair<int, std::string> Get(const std::string& url) {
  base::http::Client client;
  auto req = base::http::NewRequest("GET", url, "");
  auto resp = client.Do(base::Context(), req.value);
  // The error text takes the place of the body, so a failed status check prints the reason.
  if (resp.err) return {0, resp.err->text()};
  return {resp.value->statusCode, base::ReadAll(*resp.value->body).value};
}

TEST(Diagnostics, PagesDescribeTheProcessAndArePutOnceOnly) {
  base::http::testing::TestServer s;
  ASSERT_EQ(InstallDiagnostics(*s.mux, {"vamuimport", "-f", "a b.conf"}), nullptr);

  auto [code, body] = Get(s.base + "/debug/vars");
  ASSERT_EQ(code, 200) << body;
  auto v = base::json::Parse(body);
  ASSERT_EQ(v.err, nullptr) << body;
  ASSERT_NE(v.value.Find("cmdline"), nullptr);
  EXPECT_NE(body.find(R"("cmdline":["vamuimport","-f","a b.conf"])"), std::string::npos) << body;
  // The page must hold real figures here: a value of -1 for the thread count or the resident size
  // fails the test.
  EXPECT_EQ(body.find("\"threads\":-1"), std::string::npos) << body;
  EXPECT_EQ(body.find("\"resident_bytes\":-1"), std::string::npos) << body;

  auto [tcode, stacks] = Get(s.base + "/debug/threads");
  EXPECT_EQ(tcode, 200);
  EXPECT_FALSE(stacks.empty());

  EXPECT_NE(InstallDiagnostics(*s.mux, {}), nullptr);  // the patterns are taken
}

TEST(Diagnostics, ClientsThatTrickleTheirRequestsDoNotBlockTheListener) {
  base::http::ServerConfig cfg = DiagnosticsServerConfig();
  EXPECT_EQ(cfg.readHeaderTimeout, std::chrono::seconds(10));
  EXPECT_GT(cfg.readTimeout.count(), 0);
  EXPECT_GT(cfg.writeTimeout.count(), 0);
  base::http::testing::TestServer s(cfg);
  ASSERT_EQ(InstallDiagnostics(*s.mux, {"vamuimport"}), nullptr);
  // More local clients than the listener keeps, each sending half a request and waiting.
  std::vector<std::unique_ptr<base::http::testing::RawConn>> slow;
  for (size_t i = 0; i < 2 * cfg.maxConns; ++i) {
    // Each connection stays open in the vector until the test ends. The request line comes without
    // the blank line that closes the headers, so the server is left waiting for the rest.
    slow.push_back(std::make_unique<base::http::testing::RawConn>(s.Port()));
    slow.back()->Send("GET /debug/vars HTTP/1.1\r\n");
  }
  for (int i = 0; i < 3; ++i) {
    base::http::testing::RawConn c(s.Port());
    c.Send("GET /debug/vars HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The reply is not expected to contain "never", so the read goes on until the server closes
    // the connection, as the request asks, or the limit is reached.
    std::string reply = c.ReadUntil("never", 5000);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"cmdline\":[\"vamuimport\"]"), std::string::npos) << reply;
  }
}

}  // namespace
}  // namespace vamu::entry
