/*
 * Runs the OSS source against a fake bucket server and checks what it lists, signs, logs and
 * refuses. A listing puts tasks into a TaskQueue that the tests drain. A task's key is then copied
 * to src_key, and MakeTaskDownloadUrl turns that into a signed URL which a plain HTTP client
 * fetches. Retries and expiry run on a FakeClock, so the tests move time by hand instead of
 * waiting. Errors that end the process are checked in death tests. The last two tests also cover
 * the settings check of the S3 source and the factory.
 */
#include "vamuimport/source/oss.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/io.h"
#include "base/url/url.h"
#include "peers/fake_oss.h"
#include "source_test_util.h"
#include "vamuimport/source/factory.h"
#include "vamuimport/source/s3.h"

namespace vamu::source {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;
using testing::LogCapture;
using testing::PopN;
using testing::WaitForSleeper;

// The padding makes byte order equal number order: "p/0002" sorts before "p/0010", while unpadded
// "p/10" would come before "p/2". The tests rely on this when they expect object i at position i
// of the listing.
std::string Key(int i) { return fmt::format("p/{:04}", i); }

// A fake OSS bucket "bkt" with 1005 objects below "p/" and one beside them.
class OssSourceTest : public ::testing::Test {
 protected:
  OssSourceTest() : oss_("AKID", "SECRET") {
    oss_.AddBucket("bkt");
    // 1005 objects are five more than a page of 1000, so a full listing takes two requests. Each
    // body holds its own key, which shows that a URL fetched the right object.
    for (int i = 0; i < 1005; ++i) oss_.Put("bkt", Key(i), "body " + Key(i), base::Time::Unix(1700000000 + i, 0));
    // Lies outside the prefix "p/"; a listing that ignored the prefix would return 1006 tasks.
    oss_.Put("bkt", "q/other", "x");
  }
  model::Src Src() const {
    model::Src src;
    src.src_type = "oss";
    src.src_bucket = "bkt";
    src.src_endpoint = "127.0.0.1:" + oss_.port();  // a bare host: the scheme comes from use_https
    src.src_access_key = "AKID";
    src.src_secret_key = "SECRET";
    src.src_prefix = "p/";
    src.src_objects_count = 1005;
    return src;
  }
  // The index is the number of objects already listed, so the first task gets index + 1. The queue
  // has room for more than the 1005 tasks of the largest listing here.
  std::vector<model::TaskInfo> List(OSS& source, const std::string& marker, int64_t index = 0) {
    auto q = std::make_shared<TaskQueue>(2000);
    source.ListSource(0, index, marker, false, {}, q);
    return PopN(*q);
  }
  peers::FakeOss oss_;
};

TEST_F(OssSourceTest, ListsEveryPageAndHandsOutUrlsThatFetchTheObjects) {
  LogCapture logs;
  auto source = NewOSS(Src());
  source->CheckSource();
  EXPECT_EQ(source->GetSourceBucket(), "bkt");
  // The slash of the prefix "p/" appears as a dash, so the value contains no slash.
  EXPECT_EQ(source->GetEigenvalue(), "oss-AKID-bkt-p-");
  auto tasks = List(*source, "");
  ASSERT_EQ(tasks.size(), 1005u);
  for (size_t i = 0; i < tasks.size(); ++i) {
    ASSERT_EQ(tasks[i].result.key, Key(static_cast<int>(i)));
    ASSERT_EQ(tasks[i].result.index, static_cast<int64_t>(i + 1));
  }
  const model::TaskInfo& t = tasks[1004];
  // Each task carries its own key as marker, so a job can resume right after it.
  EXPECT_EQ(t.result.list_marker, Key(1004));
  EXPECT_EQ(t.result.size, static_cast<int64_t>(("body " + Key(1004)).size()));
  EXPECT_EQ(t.src_endpoint, "http://127.0.0.1:" + oss_.port());
  EXPECT_EQ(t.src_bucket, "bkt");
  std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("IsTruncated: true, list len: 1000  tasks: 1000"));
  EXPECT_THAT(text, HasSubstr("IsTruncated: false, list len: 5  tasks: 5"));
  EXPECT_THAT(text, HasSubstr("ListBucket from bucket bkt done"));

  // The URL is made from src_key, while the listing check above reads key; the test copies one to
  // the other before the hand-out.
  model::TaskInfo handed = t;
  handed.result.src_key = handed.result.key;
  source->MakeTaskDownloadUrl(&handed);
  // This client is given no credentials, so the fetch works only if the URL itself carries a valid
  // signature.
  auto [resp, err] = base::http::Client().Get(base::Context(), handed.result.download_url);
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(base::ReadAll(*resp->body).value, "body " + Key(1004));

  // A resumed job lists only the keys after its marker.
  auto resumed = List(*NewOSS(Src()), Key(1000), 1001);
  // Key(1001) to Key(1004) remain. Keys up to Key(1000) make 1001 objects, the index passed in, so
  // the next task is number 1002.
  ASSERT_EQ(resumed.size(), 4u);
  EXPECT_EQ(resumed[0].result.key, Key(1001));
  EXPECT_EQ(resumed[0].result.index, 1002);
}

TEST_F(OssSourceTest, EveryHandOutSignsAfreshForFiveDays) {
  base::FakeClock clock;
  OSS source(Src(), &clock);
  model::TaskInfo task;
  task.result.src_key = "p/0001";
  // Reuses one task, so a second hand-out has to overwrite the URL left by the first.
  auto expiry = [&] {
    source.MakeTaskDownloadUrl(&task);
    auto [u, err] = base::url::Parse(task.result.download_url);
    EXPECT_EQ(err, nullptr);
    return std::stoll(base::url::ParseQuery(u.rawQuery).value.Get("Expires"));
  };
  const int64_t first = expiry();
  // 432000 seconds are 5 * 24 * 3600. Expires is an absolute Unix time, so an hour on the clock
  // moves it by 3600; a URL kept from the first call would leave it unchanged.
  EXPECT_EQ(first, base::Time::Now(clock).Unix() + 432000);
  clock.Advance(seconds(3600));
  EXPECT_EQ(expiry(), first + 3600);
}

// A listing whose first page ends on a key of white space alone goes on to the next page: every
// object becomes a task, with its key exactly as stored.
TEST_F(OssSourceTest, KeysOfWhiteSpaceListAcrossThePageBoundary) {
  const std::vector<std::string> keys = testing::WhiteSpaceKeys();
  oss_.AddBucket("ws");
  for (const std::string& k : keys) oss_.Put("ws", k, "body of " + k);
  model::Src src = Src();
  src.src_bucket = "ws";
  src.src_prefix = "";
  LogCapture logs;
  auto source = NewOSS(src);
  auto tasks = List(*source, "");
  ASSERT_EQ(tasks.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(tasks[i].result.key, keys[i]) << i;
    ASSERT_EQ(tasks[i].result.list_marker, keys[i]) << i;
  }
  // Index 999 is the last key of the first page, and so the marker of the second request. If the
  // set of keys changes, a key of white space alone must stay at this position for the test to
  // keep its point.
  EXPECT_TRUE(testing::OnlyWhiteSpace(tasks[999].result.key));
  EXPECT_THAT(logs.text(), HasSubstr("IsTruncated: true, list len: 1000  tasks: 1000"));
  EXPECT_THAT(logs.text(), HasSubstr("IsTruncated: false, list len: 29  tasks: 29"));
  EXPECT_THAT(logs.text(), HasSubstr("ListBucket from bucket ws done"));
  // The second page was asked for after that key, each of its bytes escaped: a blank as "%20",
  // never "+", which the service reads as a plus sign.
  std::string marker;
  // The unsigned type matters for bytes above 0x7F, which a signed char would format as negative
  // numbers. A tab becomes "%09".
  for (unsigned char c : tasks[999].result.key) marker += fmt::format("%{:02X}", c);
  EXPECT_THAT(oss_.targets(),
              ::testing::Contains("/ws/?encoding-type=url&marker=" + marker + "&max-keys=1000&prefix="));
  model::TaskInfo handed = tasks[999];
  handed.result.src_key = handed.result.key;
  source->MakeTaskDownloadUrl(&handed);
  auto [resp, err] = base::http::Client().Get(base::Context(), handed.result.download_url);
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(base::ReadAll(*resp->body).value, "body of " + handed.result.key);
}

// A 5xx, a throttled request (429) and a request time-out (408) are asked again after five
// seconds; they do not end the process.
TEST_F(OssSourceTest, UnavailableOrThrottledServiceIsAskedAgainAfterFiveSeconds) {
  const std::pair<int, std::string> cases[] = {
      {503, "ServiceUnavailable"}, {429, "RequestThrottled"}, {408, "RequestTimeout"}};
  for (const auto& [status, code] : cases) {
    SCOPED_TRACE(code);
    LogCapture logs;
    base::FakeClock clock;
    // One failure is queued, so the second request gets through.
    oss_.FailNext(1, status, code);
    auto source = NewOSS(Src());
    // The clock has to be set before ListSource, or the wait for the retry would not run on the
    // fake one.
    source->UseClock(clock);
    auto q = std::make_shared<TaskQueue>(2000);
    // Starting after Key(1002) leaves two objects, Key(1003) and Key(1004), which keeps the
    // listing after the retry short.
    source->ListSource(0, 0, Key(1002), false, {}, q);
    // The listing must already be asleep when the clock moves. A sleep begun after the Advance
    // would wait for another five seconds that never come.
    WaitForSleeper(clock);
    EXPECT_EQ(q->size(), 0u);
    clock.Advance(seconds(5));
    auto tasks = PopN(*q);
    EXPECT_EQ(tasks.size(), 2u);
    std::string text = logs.text();
    EXPECT_THAT(text, HasSubstr("StatusCode=" + std::to_string(status) + ", ErrorCode=" + code));
    EXPECT_THAT(text, HasSubstr("start from marker p/1002 with prefix p/ err:oss: service returned error"));
  }
}

TEST_F(OssSourceTest, ClientErrorsEndTheProcess) {
  // The threadsafe style runs the test binary anew for the child instead of going on from a bare
  // fork, which is risky while other threads run. The child therefore builds its own fixture.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string bucket, secret, want;
  };
  const Case cases[] = {
      {"bkt", "WRONG", "StatusCode=403, ErrorCode=SignatureDoesNotMatch"},
      {"missing", "SECRET", "StatusCode=404, ErrorCode=NoSuchBucket"},
  };
  for (const Case& c : cases) {
    model::Src src = Src();
    src.src_bucket = c.bucket;
    src.src_secret_key = c.secret;
    // List also drains the queue, which keeps the child's statement busy while the listing fails.
    // The pattern stops at a newline, so the status and code must stand on the FATAL line itself.
    EXPECT_EXIT(
        {
          auto source = NewOSS(src);
          List(*source, "");
        },
        ::testing::ExitedWithCode(1), ::testing::ContainsRegex("\\[FATAL\\][^\n]*" + c.want));
  }
}

TEST(RemoteSources, MissingSettingsEndTheProcessAtTheCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  model::Src full;
  full.src_bucket = "b";
  full.src_endpoint = "127.0.0.1:1";
  full.src_access_key = "AK";
  full.src_secret_key = "SK";
  full.src_s3_region = "r";
  model::Src noRegion = full;
  noRegion.src_s3_region.clear();
  // Each OSS setting missing: the source's own line, not the store client's refusal.
  for (std::string model::Src::*key : {&model::Src::src_bucket, &model::Src::src_endpoint,
                                       &model::Src::src_access_key, &model::Src::src_secret_key}) {
    model::Src missing = full;
    (missing.*key).clear();
    EXPECT_EXIT(NewOSS(missing)->CheckSource(), ::testing::ExitedWithCode(1),
                HasSubstr("src_type is oss ,but no src_bucket or src_endpoint or src_access_key or src_secret_key"));
  }
  EXPECT_EXIT(NewS3(noRegion)->CheckSource(), ::testing::ExitedWithCode(1),
              HasSubstr("src_type is s3 ,but no src_bucket or src_endpoint or src_access_key or src_secret_key or "
                        "src_s3_region"));
  // With complete settings both checks return, although no test server was started for this
  // endpoint.
  NewOSS(full)->CheckSource();
  NewS3(full)->CheckSource();
}

TEST(RemoteSources, TheFactoryKnowsBothKinds) {
  model::Src src;
  src.src_bucket = "b";
  src.src_endpoint = "127.0.0.1:1";
  src.src_access_key = "AK";
  src.src_secret_key = "SK";
  // No region is set, yet the S3 source is built: missing settings are reported by CheckSource,
  // not at construction.
  src.src_type = "S3";
  EXPECT_NE(dynamic_cast<S3*>(New(src).get()), nullptr);
  src.src_type = "oss";
  EXPECT_NE(dynamic_cast<OSS*>(New(src).get()), nullptr);
}

}  // namespace
}  // namespace vamu::source
