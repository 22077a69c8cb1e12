#include "vamuimport/entry/diagnostics.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(body.find("\"threads\":-1"), std::string::npos) << body;
  EXPECT_EQ(body.find("\"resident_bytes\":-1"), std::string::npos) << body;

  auto [tcode, stacks] = Get(s.base + "/debug/threads");
  EXPECT_EQ(tcode, 200);
  EXPECT_FALSE(stacks.empty());

  EXPECT_NE(InstallDiagnostics(*s.mux, {}), nullptr);  // the patterns are taken
}

}  // namespace
}  // namespace vamu::entry
