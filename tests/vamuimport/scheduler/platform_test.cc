// The scheduler's platform services against the stand-in platform, which checks every signature
// on its own: the destination bucket's record, its regions, and the stat call of insert-only
// jobs with its retry rule and its time bound.
#include "vamuimport/scheduler/platform.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "foundation/errors/errors.h"
#include "standin_fixture.h"
#include "vamuimport/api/bucket_config.h"

namespace vamu::scheduler {
namespace {

class PlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Error err = standin_.Start(R"("extra_up_listeners":1,"objects":[{"bucket":"bucket","key":"in/k 3","data":"3"}])");
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
  }
  static void TearDownTestSuite() { standin_.Stop(); }
  void SetUp() override {
    ASSERT_TRUE(standin_.running());
    api::ResetRegionCache();
    S().ClearFaults();
    conf.dst_bucket = "bucket";
    conf.dst_access_key = "ak";
    conf.dst_secret_key = "sk";
    conf.uc_host = S().ports().uc;
    conf.rs_max_try_times = 3;
  }
  void TearDown() override {
    if (standin_.running()) S().ClearFaults();
    api::ResetRegionCache();
  }

  static testing::StandinProcess& S() { return *standin_; }
  // Stat requests in the request log after seq.
  static size_t StatsSince(uint64_t seq) {
    auto v = base::json::Parse(S().Log(seq));
    size_t n = 0;
    for (const auto& e : v.value.items) {
      const auto* r = e.Find("route");
      n += r && r->s == "stat";
    }
    return n;
  }
  static uint64_t LastSeq() {
    auto v = base::json::Parse(S().Log());
    if (v.value.items.empty()) return 0;
    const auto* s = v.value.items.back().Find("seq");
    return s ? static_cast<uint64_t>(s->i) : 0;
  }
  base::Error Stat(const std::string& bucket, const std::string& key, const base::Context& ctx = base::Context()) {
    StatFunc stat = PlatformServices().newResourceClient(conf, {S().ports().rs});
    return stat(ctx, xlog::NewDummy(), bucket, key);
  }

  model::Config conf;
  static inline testing::SuiteStandin standin_;
};

TEST_F(PlatformTest, BucketRecordAndRegions) {
  Services s = PlatformServices();
  auto [record, err] = s.fetchBucket(conf);
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(record.tbl, "bucket");
  EXPECT_EQ(record.itbl, 1234u);
  EXPECT_EQ(record.region, "z0");

  auto [regions, rerr] = s.bucketRegions(conf, "bucket");
  ASSERT_EQ(rerr, nullptr) << base::ErrText(rerr);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].up.domains, S().ports().up);  // every upload listener
  EXPECT_EQ(regions[0].rs.domains, std::vector<std::string>{S().ports().rs});

  // The stand-in refuses a wrong signature and a bucket the account does not own.
  model::Config wrong = conf;
  wrong.dst_secret_key = "nope";
  EXPECT_EQ(errors::HttpCodeOf(s.fetchBucket(wrong).err).first, 401);
  api::ResetRegionCache();  // the cache knows the access key, not the secret
  EXPECT_NE(s.bucketRegions(wrong, "bucket").err, nullptr);
  model::Config other = conf;
  other.dst_bucket = "other";
  EXPECT_EQ(errors::HttpCodeOf(s.fetchBucket(other).err).first, 631);
}

TEST_F(PlatformTest, StatAnswers) {
  struct Case {
    std::string bucket, key;
    int code;  // 200: exists
  } cases[] = {
      {"bucket", "in/k 3", 200},  // escaped in the path, signed as sent
      {"bucket", "in/k4", 612},
      {"other", "in/k 3", 631},
  };
  for (const auto& c : cases) {
    const uint64_t seq = LastSeq();
    base::Error err = Stat(c.bucket, c.key);
    EXPECT_EQ(err ? errors::HttpCodeOf(err).first : 200, c.code) << c.key << ": " << base::ErrText(err);
    EXPECT_EQ(StatsSince(seq), 1u) << c.key << ": 612 and 631 are not tried again";
  }
}

TEST_F(PlatformTest, StatRetriesServerFaultsUpToTheTryCount) {
  ASSERT_TRUE(S().AddFault(R"({"route":"stat","count":2,"status":503})"));
  uint64_t seq = LastSeq();
  EXPECT_EQ(Stat("bucket", "in/k 3"), nullptr);
  EXPECT_EQ(StatsSince(seq), 3u);

  ASSERT_TRUE(S().AddFault(R"({"route":"stat","count":3,"status":503})"));
  seq = LastSeq();
  EXPECT_EQ(errors::HttpCodeOf(Stat("bucket", "in/k 3")).first, 503);
  EXPECT_EQ(StatsSince(seq), 3u);
}

TEST_F(PlatformTest, StatEndsWithItsContext) {
  ASSERT_TRUE(S().AddFault(R"({"route":"stat","count":1,"delay_ms":20000})"));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  base::CancelGuard guard(cancel);
  const auto start = std::chrono::steady_clock::now();
  base::Error err = Stat("bucket", "in/k 3", ctx);
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(errors::HttpCodeOf(err).first, 499) << base::ErrText(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the 20 s delay
}

}  // namespace
}  // namespace vamu::scheduler
