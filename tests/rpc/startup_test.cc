/*
 * Runs start-up twice under a log capture, then checks the captured text and the tables and
 * defaults of the linked modules. The expected log line is built from the digest the code reports,
 * so editing the script needs no change here, whereas table sizes are pinned and change with their
 * entries.
 */
#include "rpc/startup/startup.h"

#include <gtest/gtest.h>

#include "foundation/log_capture.h"
#include "foundation/startup/iorate.h"
#include "rpc/dravin/dravin.h"
#include "rpc/svrrpc/svrrpc.h"

namespace vamu {
namespace {

// The rate-limit script's info line is written once, however often start-up is asked to run.
TEST(Startup, InfoLineOnceAndTables) {
  // Must exist before the first Run, or the single line would be missed.
  testing::LogCapture cap;
  startup::Run();
  startup::Run();
  const std::string& sha = iorate::bucket::tokenBucketLuaSha();
  ASSERT_EQ(sha.size(), 40u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string line = "tokenBucketLuaSha finish. tokenBucketLuaSha[" + sha + "]";
  const size_t at = cap.w.s.find(line);
  ASSERT_NE(at, std::string::npos) << cap.w.s;
  // Searching from one past the first match finds any second copy.
  EXPECT_EQ(cap.w.s.find(line, at + 1), std::string::npos);
  EXPECT_NE(cap.w.s.find("[INFO]"), std::string::npos) << cap.w.s;

  const auto& e = dravin::errors();
  EXPECT_EQ(e.coded.size(), 56u);
  EXPECT_EQ(e.byName.at("ErrNoSuchBucket")->Code, 631);
  EXPECT_EQ(e.byName.at("ErrIamAuthError")->ErrCode, "AccessDenied");
  EXPECT_EQ(e.byName.at("ErrTaskExists")->Code, 612);
  EXPECT_EQ(e.byName.at("ErrOwnerDisabled")->Err, "owner disabled");
  EXPECT_EQ(e.byName.at("ErrSameSrcDst")->Code, 400);
  // Two names sharing a number would fail here, since the reverse map returns one name per number.
  for (const auto& [name, n] : dravin::TovixZoneMap()) EXPECT_EQ(dravin::TovixZoneMapR().at(n), name);
  EXPECT_EQ(dravin::TovixZoneMap().size(), 5u);
  EXPECT_NE(dravin::DefaultTimeoutTr(), nullptr);
  EXPECT_EQ(base::ErrText(svrrpc::errNoOverlap()), "invalid range: failed to overlap");
  EXPECT_TRUE(svrrpc::DefaultServeMux().handlers.empty());
  // Compares addresses: the very same client object, not an equal copy.
  EXPECT_EQ(svrrpc::DefaultClient().client, &rpc::DefaultCtxClient());
}

}  // namespace
}  // namespace vamu
