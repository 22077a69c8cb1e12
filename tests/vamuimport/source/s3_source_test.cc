/*
 * Tests the S3 source against small scripted HTTP servers, for replies that are awkward to get
 * from a real store. One server fails a set number of requests before it returns a page; the other
 * pages through a key list and echoes marker and prefix unescaped. Listings fill a TaskQueue, and
 * a FakeClock controls the wait before a retry. The final test lists nothing and looks at the
 * signed URLs alone.
 */
#include "vamuimport/source/s3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/http/test_server.h"
#include "base/objstore/common.h"
#include "base/url/url.h"
#include "source_test_util.h"

namespace vamu::source {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;
using testing::LogCapture;
using testing::PopN;
using testing::S3Src;
using testing::WaitForSleeper;

const char* kOnePage =
    "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>k</Key><Size>1</Size>"
    "<LastModified>2026-01-02T03:04:05.000Z</LastModified></Contents></ListBucketResult>";

// A listing server that answers the first requests with an error document.
struct ScriptedS3 {
  ScriptedS3(int failures, int status, std::string code) {
    // The arguments are captured by value because the handler outlives the constructor call, while
    // seen is reached through this. With failures = 1, request 0 gets the error and request 1 the
    // page.
    server.mux->HandleFunc("/", [=, this](base::http::ResponseWriter& w, base::http::Request&) {
      if (seen++ < failures) {
        w.WriteHeader(status);
        w.WriteString("<Error><Code>" + code + "</Code><Message>m</Message><RequestId>R</RequestId></Error>");
        return;
      }
      w.WriteString(kOnePage);
    });
  }
  base::http::testing::TestServer server;
  std::atomic<int> seen{0};
};

// An S3-compatible store that URL-encodes the keys of its listing but echoes the request's marker
// and prefix as they were given; it lists two keys a page.
struct EchoingS3 {
  // The keys must come in byte order, since paging skips whatever is not greater than the marker.
  explicit EchoingS3(std::vector<std::string> sorted) : keys(std::move(sorted)) {
    server.mux->HandleFunc("/", [this](base::http::ResponseWriter& w, base::http::Request& r) {
      base::url::Values q = base::url::ParseQuery(r.url.rawQuery).value;
      const std::string prefix = q.Get("prefix"), marker = q.Get("marker");
      std::string contents;
      int n = 0;
      bool truncated = false;
      for (const std::string& k : keys) {
        // The marker is exclusive, and rfind from position 0 matches the prefix at the start of
        // the key alone.
        if (k <= marker || k.rfind(prefix, 0) != 0) continue;
        // The third match is not written; it just proves that more follows. Below "5%/" the first
        // page holds "5%/a" and "5%/b%" and is truncated by "5%/c". When exactly two keys are
        // left, the page is the last one.
        if (n++ == 2) {
          truncated = true;
          break;
        }
        contents += "<Contents><Key>" + base::objstore::UriEncode(k, true) +
                    "</Key><Size>1</Size><LastModified>2026-01-02T03:04:05.000Z</LastModified></Contents>";
      }
      // The reply has no NextMarker, so the client has to go on from the last key it was given.
      w.WriteString("<ListBucketResult><Name>bucket-one</Name><Prefix>" + prefix + "</Prefix><Marker>" + marker +
                    "</Marker><EncodingType>url</EncodingType><IsTruncated>" + (truncated ? "true" : "false") +
                    "</IsTruncated>" + contents + "</ListBucketResult>");
    });
  }
  std::vector<std::string> keys;
  base::http::testing::TestServer server;
};

// After a key with a bare "%", and below a prefix with one, every page lists: the echoed marker and
// prefix do not decode, and are not needed.
TEST(S3Source, EchoedMarkerAndPrefixWithABarePercentListEveryKey) {
  // "100%.csv" travels as "100%25.csv", which is also the plain name of its neighbour. Decoding a
  // key twice would turn the neighbour into "100%.csv" and list that name two times. With no
  // prefix the six keys take three pages, and both markers, "100%.csv" and "5%/a", hold a bare
  // "%".
  EchoingS3 s3({"0.csv", "100%.csv", "100%25.csv", "5%/a", "5%/b%", "5%/c"});
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"", s3.keys},
      {"5%/", {"5%/a", "5%/b%", "5%/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    LogCapture logs;
    base::FakeClock clock;
    model::Src src = S3Src(s3.server.base);
    src.src_prefix = c.prefix;
    auto source = NewS3(src);
    source->UseClock(clock);
    auto q = std::make_shared<TaskQueue>(10);
    source->ListSource(0, 0, "", false, {}, q);
    // A failed page would park the listing on the clock until the next try.
    ASSERT_TRUE(testing::Eventually([&] { return q->closed() || clock.Sleepers() > 0; }));
    ASSERT_TRUE(q->closed()) << logs.text();
    std::vector<std::string> listed;
    for (const model::TaskInfo& t : PopN(*q)) listed.push_back(t.result.key);
    EXPECT_EQ(listed, c.keys);
    EXPECT_THAT(logs.text(), Not(HasSubstr("err:")));
  }
}

// Every error but a missing bucket is asked again after five seconds: access denied, a throttle.
TEST(S3Source, AccessDeniedOrThrottledIsAskedAgainAfterFiveSeconds) {
  // A 403 is retried here, whereas the OSS source ends the process on one.
  const std::pair<int, std::string> cases[] = {{403, "AccessDenied"}, {429, "TooManyRequests"}};
  for (const auto& [status, code] : cases) {
    SCOPED_TRACE(code);
    LogCapture logs;
    // A new server for each case starts its request count at zero, so each case sees one failure.
    ScriptedS3 s3(1, status, code);
    base::FakeClock clock;
    auto source = NewS3(S3Src(s3.server.base));
    source->UseClock(clock);
    auto q = std::make_shared<TaskQueue>(10);
    source->ListSource(0, 0, "", false, {}, q);
    // Wait for the sleeper first: if the clock moved before the listing slept, the retry would not
    // come due.
    WaitForSleeper(clock);
    clock.Advance(seconds(5));
    auto tasks = PopN(*q);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].result.key, "k");
    EXPECT_EQ(tasks[0].src_bucket, "bucket-one");
    EXPECT_THAT(logs.text(), HasSubstr("err:" + code + ": m"));
    EXPECT_THAT(logs.text(), HasSubstr("IsTruncated: false, list len: 1 tasks: 1"));
    // The log of a failed request must not contain the secret key.
    EXPECT_THAT(logs.text(), Not(HasSubstr("SECRET-KEY")));
  }
}

TEST(S3Source, AMissingBucketEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScriptedS3 s3(1, 404, "NoSuchBucket");
        auto source = NewS3(S3Src(s3.server.base));
        auto q = std::make_shared<TaskQueue>(10);
        source->ListSource(0, 0, "", false, {}, q);
        PopN(*q);
      },
      ::testing::ExitedWithCode(1), ::testing::ContainsRegex("\\[FATAL\\][^\n]*NoSuchBucket: m"));
}

TEST(S3Source, HandOutSignsAfreshAndLogsWhatCannotBeSigned) {
  base::FakeClock clock;
  S3 source(S3Src("http://127.0.0.1:1"), &clock);
  EXPECT_EQ(source.GetSourceBucket(), "");
  model::TaskInfo task;
  // The bucket in the URL comes from the task, not from the source's settings.
  task.src_bucket = "other-bucket";
  // The dot segments belong to the object's name. Resolving them would give "b c", a different
  // key, so the path must keep them and escape just the blank.
  task.result.src_key = "./a/../b c";
  source.MakeTaskDownloadUrl(&task);
  const std::string first = task.result.download_url;
  EXPECT_THAT(first, HasSubstr("http://127.0.0.1:1/other-bucket/./a/../b%20c?"));
  EXPECT_THAT(first, HasSubstr("X-Amz-Expires=432000"));
  // X-Amz-Expires is a duration and stays at 432000, so the test compares whole URLs: the signing
  // time and the signature change with the clock.
  clock.Advance(seconds(3600));
  source.MakeTaskDownloadUrl(&task);
  EXPECT_NE(task.result.download_url, first);

  LogCapture logs;
  model::Src noRegion = S3Src("http://127.0.0.1:1");
  // The region is part of what an S3 signature covers, so without one no URL can be signed.
  noRegion.src_s3_region.clear();
  task.result.index = 7;
  NewS3(noRegion)->MakeTaskDownloadUrl(&task);
  // The task still held the URL of the previous hand-out; the failure must clear it, or a stale
  // link would pass for a new one.
  EXPECT_EQ(task.result.download_url, "");
  EXPECT_THAT(logs.text(), HasSubstr("cannot make the download url of task 7 key ./a/../b c"));
}

}  // namespace
}  // namespace vamu::source
