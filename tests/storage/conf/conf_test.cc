/*
 * Checks how the user and app name settings, and the two startup steps, end up in the RPC user
 * agent. Each accepted setting rewrites that one shared string with the version of its own
 * library, 6.0.6 for conf and 7.1.0 for v7conf, so the checks read it straight after the call that
 * set it.
 */
#include <gtest/gtest.h>

#include "base/build_info.h"
#include "rpc/rpc/user_agent.h"
#include "storage/conf/conf.h"
#include "storage/conf/v7conf.h"

namespace vamu {
namespace {

std::string Expected(std::string_view version, std::string_view user) {
  return "TovixGo/" + std::string(version) + " (" + base::BuildOs() + "; " + base::BuildArch() + "; " +
         std::string(user) + ") " + base::ToolchainVersion();
}

TEST(ClientLibrarySettingsTest, SetUserAndSetAppNameCheckTheirText) {
  struct Case {
    bool appName;  // SetAppName, else SetUser
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {false, "worker-1.a_b", true}, {false, "", true},        {false, "a b", false},
      {false, "x/y", false},         {true, "my app-1.0", true}, {true, "", true},
      {true, "caf\xc3\xa9", false},  {true, "a\tb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A known value goes in first, so that a refused text can be shown to leave the user agent
    // untouched.
    rpc::SetUserAgent("before");
    base::Error err = c.appName ? v7conf::SetAppName(c.text) : conf::SetUser(c.text);
    if (!c.ok) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->text(), c.appName ? "invalid argument" : "invalid user format");
      if (c.appName) {
        EXPECT_EQ(err, base::Errno(EINVAL));
      }
      EXPECT_EQ(rpc::GetUserAgent(), "before");
      continue;
    }
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(rpc::GetUserAgent(), Expected(c.appName ? "7.1.0" : "6.0.6", c.text));
  }
}

TEST(ClientLibrarySettingsTest, StartupStepsWriteTheEmptyText) {
  conf::Startup();
  EXPECT_EQ(rpc::GetUserAgent(), Expected("6.0.6", ""));
  // The empty user leaves nothing between the last "; " and the closing bracket.
  EXPECT_NE(rpc::GetUserAgent().find("; ) "), std::string::npos);
  v7conf::Startup();
  EXPECT_EQ(rpc::GetUserAgent(), Expected("7.1.0", ""));
  EXPECT_EQ(conf::RS_HOST().rfind("http://", 0), 0u);
}

}  // namespace
}  // namespace vamu
