#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vamu::source
