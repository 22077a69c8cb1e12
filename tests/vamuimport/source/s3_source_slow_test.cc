#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/io.h"
#include "peers/node_peer.h"
#include "source_test_util.h"
#include "vamuimport/source/s3.h"

namespace vamu::source {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::PopN;

// s3rver seeded with more than a page below the prefix: the source lists every object across
// pages, resumes after a marker, and hands out URLs that fetch the objects.
TEST(S3SourceAgainstS3rver, ListsAcrossPagesResumesAndHandsOutWorkingUrls) {
  VAMU_SKIP_WITHOUT_PEERS();
  peers::S3rver s3(R"({"buckets":{"bucket-one":[{"prefix":"pages/","count":1050},{"key":"other/x","body":"x"}]}})");
  ASSERT_FALSE(s3.endpoint().empty());
  model::Src src = testing::S3Src(s3.endpoint(), "S3RVER", "S3RVER");
  src.src_prefix = "pages/";
  src.src_objects_count = 1050;
  LogCapture logs;
  auto source = NewS3(src);
  source->CheckSource();
  auto q = std::make_shared<TaskQueue>(2000);
  source->ListSource(0, 0, "", false, {}, q);
  auto tasks = PopN(*q);
  ASSERT_EQ(tasks.size(), 1050u);
  EXPECT_EQ(tasks[0].result.key, "pages/obj-0000");
  EXPECT_EQ(tasks[1049].result.key, "pages/obj-1049");
  EXPECT_EQ(tasks[1049].result.index, 1050);
  EXPECT_EQ(tasks[1049].result.list_marker, "pages/obj-1049");
  EXPECT_EQ(tasks[1049].result.size, 14);
  EXPECT_THAT(logs.text(), HasSubstr("IsTruncated: true, list len: 1000 tasks: 1000"));
  EXPECT_THAT(logs.text(), HasSubstr("ListBucket from bucket bucket-one done"));

  model::TaskInfo handed = tasks[1040];
  handed.result.src_key = handed.result.key;
  source->MakeTaskDownloadUrl(&handed);
  auto [resp, err] = base::http::Client().Get(base::Context(), handed.result.download_url);
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(base::ReadAll(*resp->body).value, "pages/obj-1040");

  auto resumed = NewS3(src);
  auto q2 = std::make_shared<TaskQueue>(2000);
  resumed->ListSource(0, 1045, "pages/obj-1044", false, {}, q2);
  auto rest = PopN(*q2);
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[0].result.key, "pages/obj-1045");
  EXPECT_EQ(rest[0].result.index, 1046);
}

// s3rver (which ignores encoding-type) seeded with keys of white space whose first page ends on
// a key of white space alone: the listing goes on after that key and every object becomes a task
// with its key exactly as stored.
TEST(S3SourceAgainstS3rver, KeysOfWhiteSpaceListAcrossThePageBoundary) {
  VAMU_SKIP_WITHOUT_PEERS();
  const std::vector<std::string> keys = testing::WhiteSpaceKeys();
  nlohmann::json seed = nlohmann::json::array();
  for (const std::string& k : keys) seed.push_back({{"key", k}, {"body", "body of " + k}});
  peers::S3rver s3(nlohmann::json{{"buckets", {{"bucket-one", seed}}}}.dump());
  ASSERT_FALSE(s3.endpoint().empty());
  model::Src src = testing::S3Src(s3.endpoint(), "S3RVER", "S3RVER");
  LogCapture logs;
  auto source = NewS3(src);
  auto q = std::make_shared<TaskQueue>(2000);
  source->ListSource(0, 0, "", false, {}, q);
  auto tasks = PopN(*q);
  ASSERT_EQ(tasks.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(tasks[i].result.key, keys[i]) << i;
  EXPECT_TRUE(testing::OnlyWhiteSpace(tasks[999].result.key));
  EXPECT_THAT(logs.text(), HasSubstr("IsTruncated: true, list len: 1000 tasks: 1000"));
  EXPECT_THAT(logs.text(), HasSubstr("IsTruncated: false, list len: 29 tasks: 29"));

  for (size_t i : {size_t{999}, keys.size() - 1}) {
    model::TaskInfo handed = tasks[i];
    handed.result.src_key = handed.result.key;
    source->MakeTaskDownloadUrl(&handed);
    auto [resp, err] = base::http::Client().Get(base::Context(), handed.result.download_url);
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
    EXPECT_EQ(base::ReadAll(*resp->body).value, "body of " + handed.result.key);
  }
}

}  // namespace
}  // namespace vamu::source
