/*
 * Checks how a TaskInfo is written and read as JSON, what its copies for logs, progress and result
 * files leave out, and which status codes call for another try or are fatal. The plain encoding
 * carries the access keys and the whole URL; the other forms are made from copies, so the task
 * itself stays usable. FullTask supplies distinct values, which makes a dropped or misplaced field
 * show up in the compared text.
 */
#include "vamuimport/model/task.h"

#include <gtest/gtest.h>

#include "vamuimport/model/progress.h"

namespace vamu::model {
namespace {

TaskInfo FullTask() {
  TaskInfo t;
  // Result is filled by position, so these values must follow the order in which its members are
  // declared. A member inserted in the middle would shift those after it.
  t.result = Result{"http://src/a", "/data/a", "a", "p/a", "m5", "h1", "sm5", "sh1", 12, 3, 40, "req", "ua/1",
                    "host.example", "marker", {4, 8}, "boom"};
  t.status = FailedStatus;
  t.status_code = SrcFetchException;
  t.last_report_time = 1700000000123456789;
  t.dst_access_key = "AK";
  t.dst_secret_key = "SK";
  t.dst_up_hosts = "http://up";
  t.dst_bucket = "bkt";
  t.dst_bucket_region = "r1";
  t.dst_bucket_itbl = "zz";
  t.src_access_key = "SAK";
  t.src_secret_key = "SSK";
  t.src_bucket = "sb";
  t.src_endpoint = "http://src";
  t.insert_only = true;
  t.need_check_md5 = true;
  t.file_exists = true;
  t.first_all_scan_done = true;
  // A quarter of a second and an offset of one hour test both parts of the time format:
  // 22:13:20.25 UTC is written as 23:13:20.25+01:00.
  t.last_scan_time = base::Time::Unix(1700000000, 250000000).In(3600);
  t.dst_file_type = 1;
  return t;
}

TEST(TaskInfoTest, EmptyRecordKeepsOnlyTheFieldsNeverOmitted) {
  EXPECT_EQ(base::json::Encode(TaskInfo{}),
            R"({"key":"","dst_access_key":"","dst_secret_key":"","dst_up_hosts":"","dst_bucket":"",)"
            R"("dst_bucket_region":"","src_endpoint":"","insert_only":false,"need_check_md5":false,)"
            R"("file_exists":false,"first_all_scan_done":false,"last_scan_time":"0001-01-01T00:00:00Z",)"
            R"("dst_file_type":0})");
}

TEST(TaskInfoTest, FullRecordInDeclarationOrderAndRoundTrip) {
  TaskInfo t = FullTask();
  const std::string want =
      R"({"download_url":"http://src/a","local_path":"/data/a","src_key":"a","key":"p/a","md5":"m5","hash":"h1",)"
      R"("server_md5":"sm5","server_hash":"sh1","size":12,"index":3,"offset":40,"req_id":"req","worker_ua":"ua/1",)"
      R"("host":"host.example","list_marker":"marker","parts":[4,8],"error":"boom","status":1,"status_code":701,)"
      R"("last_report_time":1700000000123456789,"dst_access_key":"AK","dst_secret_key":"SK",)"
      R"("dst_up_hosts":"http://up","dst_bucket":"bkt","dst_bucket_region":"r1","dst_bucket_itbl":"zz",)"
      R"("src_access_key":"SAK","src_secret_key":"SSK","src_bucket":"sb","src_endpoint":"http://src",)"
      R"("insert_only":true,"need_check_md5":true,"file_exists":true,"first_all_scan_done":true,)"
      R"("last_scan_time":"2023-11-14T23:13:20.25+01:00","dst_file_type":1})";
  EXPECT_EQ(base::json::Encode(t), want);
  TaskInfo back;
  ASSERT_EQ(base::json::DecodeLenient(want, back), nullptr);
  // Encoding the decoded record again shows that no field was lost on the way in, as a missing one
  // would change the text.
  EXPECT_EQ(base::json::Encode(back), want);
  EXPECT_TRUE(back.last_scan_time == t.last_scan_time);
}

TEST(TaskInfoTest, KeyFileLinesDecodeLeniently) {
  TaskInfo t;
  // The size starts at -1 so that a null which resets the field to 0 can be told from one which
  // leaves it alone.
  t.result.size = -1;
  ASSERT_EQ(base::json::DecodeLenient(R"({"Key":"k","download_url":"u","extra":1,"size":null})", t), nullptr);
  EXPECT_EQ(t.result.key, "k");  // keys match without regard to case
  EXPECT_EQ(t.result.download_url, "u");
  EXPECT_EQ(t.result.size, -1);
  // Leniency covers unknown fields, the case of names and nulls, but not a value that cannot be
  // parsed.
  EXPECT_NE(base::json::DecodeLenient(R"({"last_scan_time":"soon"})", t), nullptr);
}

TEST(TaskInfoTest, CopiesForProgressLogsAndResultFilesCarryNoKeys) {
  TaskInfo t = FullTask();
  TaskInfo k = t.WithoutKeys();
  EXPECT_TRUE(k.dst_access_key.empty() && k.dst_secret_key.empty());
  EXPECT_TRUE(k.src_access_key.empty() && k.src_secret_key.empty());
  EXPECT_EQ(k.result.key, t.result.key);
  EXPECT_EQ(t.dst_secret_key, "SK");  // the original is untouched

  for (const std::string& text : {fmt::format("{}", t), t.ResultLine()}) {
    // The two short keys are searched for with their quotes, so that only a whole value matches
    // and not the same letters inside other text.
    for (const char* secret : {"\"AK\"", "\"SK\"", "SAK", "SSK"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  // The line leaves out src_key, offset, host and list_marker as well as the fields outside
  // result, such as the status. It ends in a newline because lines are appended to a file one
  // after another.
  EXPECT_EQ(t.ResultLine(),
            R"({"download_url":"http://src/a","local_path":"/data/a","key":"p/a","md5":"m5","hash":"h1",)"
            R"("server_md5":"sm5","server_hash":"sh1","size":12,"index":3,"req_id":"req","worker_ua":"ua/1",)"
            R"("parts":[4,8],"error":"boom"})"
            "\n");
  EXPECT_EQ(TaskInfo{}.ResultLine(), "{\"key\":\"\"}\n");
}

TEST(TaskInfoTest, LogTextShowsSignedUrlsWithoutTheirTokens) {
  TaskInfo t = FullTask();
  // The signature sits in the query, so the log form cuts the URL at the question mark.
  t.result.download_url = "http://src/a?Expires=1&Signature=SECRETSIG";
  CombineSortedProgress p;
  p.push(t);
  for (const std::string& text : {fmt::format("{}", t), t.ResultLine(), base::json::Encode(p)})
    EXPECT_EQ(text.find("SECRETSIG"), std::string::npos) << text;
  const std::string text = fmt::format("{}", t);
  EXPECT_NE(text.find("\"download_url\":\"http://src/a\""), std::string::npos) << text;
  EXPECT_EQ(t.result.download_url, "http://src/a?Expires=1&Signature=SECRETSIG");  // untouched
  // A URL the user gave is the user's own: a result line may keep it whole.
  EXPECT_NE(t.ResultLine(TaskInfo::UrlForm::kWhole).find("Signature=SECRETSIG"), std::string::npos);
}

TEST(TaskInfoTest, LogTextIsCut) {
  TaskInfo t = FullTask();
  // Each part adds about eight bytes of text, which makes the encoding far longer than a log entry
  // may be.
  t.result.parts.assign(MaxObjectParts, 4194304);
  const std::string text = fmt::format("{}", t);
  // The 20 extra bytes leave room for the closing note: its fixed text takes 11, so the byte count
  // may have up to 9 digits.
  EXPECT_LE(text.size(), base::kLogTextBytes + 20);
  // The number in the note is the size of the full log form before the cut, not of the text that
  // remains.
  EXPECT_TRUE(text.ends_with(fmt::format("...({} bytes)", base::json::Encode(t.LogForm()).size()))) << text;
}

TEST(TaskInfoTest, RetryAndFatalRules) {
  struct Case {
    int code;
    bool retry, fatal;
  };
  // No code here is both retried and fatal, but some are neither: 200, 201, 400, 614 and 700.
  // Neighbouring codes can differ, as 700 is not tried again and 701 is, so the rule cannot be
  // reduced to simple ranges.
  const Case cases[] = {
      {0, true, false},     {200, false, false}, {201, false, false}, {400, false, false},
      {403, false, true},   {406, true, false},  {419, false, true},  {499, true, false},
      {579, true, false},   {599, true, false},  {612, true, false},  {614, false, false},
      {631, false, true},   {700, false, false}, {701, true, false},  {503, true, false},
  };
  for (const auto& c : cases) {
    // Only the code is set; the status keeps its default, so the answers come from the code alone.
    TaskInfo t;
    t.status_code = c.code;
    EXPECT_EQ(t.ShouldRetryCode(), c.retry) << c.code;
    EXPECT_EQ(t.IsFatalError(), c.fatal) << c.code;
  }
}

}  // namespace
}  // namespace vamu::model
