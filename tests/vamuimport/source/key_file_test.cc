#include "vamuimport/source/key_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "source_test_util.h"
#include "vamuimport/scheduler/report_body.h"

namespace vamu::source {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LogCapture;
using testing::PopN;
using testing::ReadFile;
using testing::TempDir;

const std::string kLine1 = R"({"key":"a.txt","download_url":"http://h/a.txt","size":3})" "\n";
const std::string kLine2 = R"({"KEY":"b.txt","Local_Path":"/d/b.txt"})" "\n";
const std::string kLine3 = R"({"key":"c.txt","dst_secret_key":"S3CR3T","src_access_key":"AK1"})";  // no line feed
const std::string kContent = kLine1 + kLine2 + kLine3;
const std::string kContentMd5 = "84056d1a3948c03b39add1a1edf67ae9";

model::Src KeyFileSrc(const std::string& path, const std::string& type = "http") {
  model::Src src;
  src.src_type = type;
  src.key_file = path;
  return src;
}

// A downloader that writes content, or fails with err.
KeyFileDownloader FakeDownload(std::string content, base::Error err = nullptr, int* calls = nullptr) {
  return [=](const std::string&, base::Writer& dst) -> base::Error {
    if (calls) ++*calls;
    if (err) return err;
    return base::WriteString(dst, content).err;
  };
}

TEST(ParseOneLine, Cases) {
  struct Case {
    std::string line;
    bool ok;
    std::string key;
    int64_t size;
    std::string localPath;
  };
  const Case cases[] = {
      {R"({"key":"k","size":12})", true, "k", 12, ""},
      {R"({"key":"k"})" "\n", true, "k", -1, ""},                       // no size: unknown
      {R"({"Key":"k","LOCAL_PATH":"/x","nothing":1})", true, "k", -1, "/x"},  // any letter case; unknown keys
      {R"({"key":"k","size":0})", true, "k", 0, ""},
      {R"({"key":"Grüße/日本語 \u00e9\ud83d\ude00"})", true, "Grüße/日本語 é\xF0\x9F\x98\x80", -1, ""},  // Unicode
      // Text that is not Unicode would be read as U+FFFD, and two keys could become one.
      {"{\"key\":\"y4\xff\xfe\"}", false, "", 0, ""},
      {R"({"key":"a\ud800b"})", false, "", 0, ""},
      {"\n", false, "", 0, ""},
      {"", false, "", 0, ""},
      {R"({"key":"k"} trailing)", false, "", 0, ""},
      {R"({"key":"k","size":"12"})", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [task, err] = parseOneLine(c.line);
    ASSERT_EQ(err == nullptr, c.ok) << base::ErrText(err);
    if (!c.ok) continue;
    EXPECT_EQ(task.result.key, c.key);
    EXPECT_EQ(task.result.size, c.size);
    EXPECT_EQ(task.result.local_path, c.localPath);
  }
}

// A list of n parts of 4 MiB, as JSON.
std::string Parts(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += i ? ",4194304" : "4194304";
  return out + "]";
}

// A worker reports a listed task with every field of its line, so a line is taken exactly when
// the scheduler would take the report of its task.
TEST(ParseOneLine, TakesWhatAReportMayCarryAndNothingElse) {
  struct Case {
    std::string members;  // of the line, after "key"
    std::string err;      // a part of the error; empty when the line is taken
  };
  const Case cases[] = {
      {R"("status_code":1234)", "status code 1234 is not of three digits"},
      {R"("status_code":99)", "status code 99 is not of three digits"},
      {R"("status_code":0,"status":0)", ""},
      {R"("status_code":200,"status":2)", ""},
      {R"("status":3)", "status 3 is none of 0, 1, 2"},
      {R"("hash":")" + std::string(2048, 'h') + "\"", "hash longer than 1024 bytes"},
      {R"("md5":")" + std::string(1025, 'm') + "\"", "md5 longer than 1024 bytes"},
      {R"("server_hash":")" + std::string(1025, 's') + "\"", "server_hash longer than 1024 bytes"},
      {R"("hash":")" + std::string(1024, 'h') + "\"", ""},
      {R"("parts":)" + Parts(10001), "10001 parts, more than an object has (10000)"},
      {R"("parts":)" + Parts(10000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members.substr(0, 40));
    auto [task, err] = parseOneLine(R"({"key":"k",)" + c.members + "}\n");
    // The same record as a report entry: refused or taken alike.
    scheduler::ReportBody report;
    base::Error reportErr = scheduler::DecodeJsonBody(R"({"1":{"index":1,"key":"k",)" + c.members + "}}", report);
    if (c.err.empty()) {
      EXPECT_EQ(err, nullptr) << base::ErrText(err);
      EXPECT_EQ(reportErr, nullptr) << base::ErrText(reportErr);
      task.result.index = 1;
      EXPECT_EQ(scheduler::DecodeJsonBody("{\"1\":" + base::json::Encode(task) + "}", report), nullptr);
    } else {
      EXPECT_THAT(base::ErrText(err), HasSubstr(c.err));
      EXPECT_THAT(base::ErrText(reportErr), HasSubstr(c.err));
    }
  }

  // An error text is cut as a report cuts it.
  const std::string line = R"({"key":"k","error":")" + std::string(5000, 'e') + "\"}";
  auto [task, err] = parseOneLine(line);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(task.result.error, std::string(model::MaxErrorBytes - 3, 'e') + "...");

  // A line of the longest length, its line feed aside, and one byte more.
  std::string longest = R"({"key":")";
  longest += std::string(MaxKeyFileLineBytes - longest.size() - 2, 'k') + "\"}";
  ASSERT_EQ(longest.size(), MaxKeyFileLineBytes);
  EXPECT_EQ(parseOneLine(longest + "\n").err, nullptr);
  EXPECT_EQ(base::ErrText(parseOneLine(longest + " ").err), "the line is longer than 1048576 bytes");
}

TEST(RedactKeyFileLine, DropsAccessAndSecretKeysInAnyCase) {
  std::string out = RedactKeyFileLine(
      R"({"key":"k","DST_SECRET_KEY":"s1","dst_access_key":"a1","Src_Secret_Key":"s2","src_access_key":"a2","md5":"m"})"
      "\n");
  EXPECT_EQ(out, R"({"key":"k","md5":"m"})");
  EXPECT_THAT(RedactKeyFileLine("not json"), Not(HasSubstr("not json")));
  EXPECT_EQ(RedactKeyFileLine(R"({"key":"k","Download_Url":"http://h/k?token=T"})"),
            R"({"key":"k","Download_Url":"http://h/k"})");
}

TEST(PrepareKeyFile, CountsChecksAndRecordsSizeAndMd5) {
  TempDir dir;
  for (bool withChecks : {false, true}) {
    SCOPED_TRACE(withChecks);
    model::Src src = KeyFileSrc(dir.Write("keys", kContent));
    if (withChecks) {
      src.key_file_size = static_cast<int64_t>(kContent.size());
      src.key_file_md5 = kContentMd5;
    }
    auto [count, err] = PrepareKeyFile(src, FakeDownload("unused"));
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(count, 3);  // the last line has no line feed and still counts
    EXPECT_EQ(src.key_file_size, static_cast<int64_t>(kContent.size()));
    EXPECT_EQ(src.key_file_md5, kContentMd5);
  }
  // A trailing line feed makes no extra task; an empty file none at all.
  model::Src src = KeyFileSrc(dir.Write("keys2", kLine1 + kLine2));
  EXPECT_EQ(PrepareKeyFile(src, {}).value, 2);
  src = KeyFileSrc(dir.Write("empty", ""));
  EXPECT_EQ(PrepareKeyFile(src, {}).value, 0);
  EXPECT_EQ(src.key_file_md5, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(PrepareKeyFile, LongLinesAreWhole) {
  TempDir dir;
  std::string longKey(10000, 'k');
  model::Src src = KeyFileSrc(dir.Write("keys", R"({"key":")" + longKey + "\"}\n" + kLine1));
  EXPECT_EQ(PrepareKeyFile(src, {}).value, 2);
}

TEST(PrepareKeyFileDeathTest, FaultsOfTheFileAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    int64_t size;
    std::string md5;
    std::string message;
  };
  const Case cases[] = {
      {"size", kContent, 5, "", "check file size failed, expect :5, actual :161"},
      {"md5", kContent, 0, "0123456789abcdef0123456789abcdef",
       "check file md5 failed, expect :0123456789abcdef0123456789abcdef, actual :" + kContentMd5},
      {"upper-case md5", kContent, 0, "84056D1A3948C03B39ADD1A1EDF67AE9", "check file md5 failed"},
      {"empty line", kLine1 + "\n" + kLine2, 0, "", "importKeyFile parseOneLine err "},
      {"bad line", kLine1 + kLine2 + "{oops}\n", 0, "", "importKeyFile parseOneLine err "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Src src = KeyFileSrc(dir.Write(c.name, c.content));
    src.key_file_size = c.size;
    src.key_file_md5 = c.md5;
    EXPECT_EXIT(PrepareKeyFile(src, {}), ::testing::ExitedWithCode(1), HasSubstr(c.message));
  }
  // The line number of a line that does not parse.
  model::Src src = KeyFileSrc(dir.Write("third", kLine1 + kLine2 + "{oops}\n"));
  EXPECT_EXIT(PrepareKeyFile(src, {}), ::testing::ExitedWithCode(1), HasSubstr(" 3\n"));
}

// What the scheduler's hand-out makes of a task of an "http" source: the listed key as src_key,
// and src_endpoint with the key as the download URL of a line without one.
model::TaskInfo HandOut(model::TaskInfo t) {
  t.result.src_key = t.result.key;
  if (t.result.download_url.empty()) t.result.download_url = "http://src.example/" + t.result.src_key;
  return t;
}

// A line of n bytes of c as its key.
std::string KeyLine(size_t n, char c) { return R"({"key":")" + std::string(n, c) + "\"}"; }

// Lines whose task could not go out and come back (its reports would be refused, it would not
// fit the reply of "/acquire", its key is not text), and a line too long to hold: the start
// ends, naming the line.
TEST(PrepareKeyFileDeathTest, LinesWhoseTaskCouldNotGoRoundAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  struct Case {
    const char* name;
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {"status code", R"({"key":"k","status_code":1234})", "status code 1234 is not of three digits 2\n"},
      {"hash", R"({"key":"k","hash":")" + std::string(2048, 'h') + "\"}", "hash longer than 1024 bytes 2\n"},
      {"parts", R"({"key":"k","parts":)" + Parts(10001) + "}", "10001 parts, more than an object has (10000) 2\n"},
      {"long line", KeyLine(10 << 20, 'k'), "the line is longer than 1048576 bytes 2\n"},
      // Each "<" of the key is written as "\u003c", in the key, src_key and the download URL.
      {"grows past the reply", KeyLine(900 << 10, '<'),
       "more than 15728640 (the 16777216 bytes a worker reads, less 1048576 for the hand-out's own fields) 2\n"},
      {"not UTF-8", "{\"key\":\"y4\xff\xfe\"}", "invalid UTF-8 2\n"},
      {"lone surrogate", R"({"key":"y4\udcff"})", "an escaped surrogate without its other half 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Src src = KeyFileSrc(dir.Write(c.name, kLine1 + c.line + "\n" + kLine2));
    EXPECT_EXIT(PrepareKeyFile(src, {}, HandOut), ::testing::ExitedWithCode(1),
                AllOf(HasSubstr("importKeyFile parseOneLine err "), HasSubstr(c.message)));
  }
}

// Lines that grow on their way out but still fit the reply, with room.
TEST(PrepareKeyFile, LinesWhoseTaskFitsTheReplyAreTaken) {
  TempDir dir;
  model::Src src = KeyFileSrc(dir.Write("keys", KeyLine(MaxKeyFileLineBytes - 10, 'k') + "\n" +
                                                    KeyLine(800 << 10, '<') + "\n" + kLine1));
  EXPECT_EQ(PrepareKeyFile(src, {}, HandOut).value, 3);
}

TEST(PrepareKeyFileDeathTest, MissingFileThatCannotBeFetched) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  model::Src local = KeyFileSrc(dir.path("missing"), "local");
  local.key_file_download_url = "http://127.0.0.1:1/keys";
  EXPECT_EXIT(PrepareKeyFile(local, FakeDownload(kContent)), ::testing::ExitedWithCode(1),
              HasSubstr("no such file or directory"));
  model::Src noUrl = KeyFileSrc(dir.path("missing"));
  EXPECT_EXIT(PrepareKeyFile(noUrl, FakeDownload(kContent)), ::testing::ExitedWithCode(1),
              HasSubstr("src_type is http,no local key file and key_file_download_url in conf file is empty"));
}

TEST(PrepareKeyFile, FetchesAMissingFileThroughATemporaryName) {
  TempDir dir;
  model::Src src = KeyFileSrc(dir.path("keys"));
  src.key_file_download_url = "http://example.invalid/keys";
  // A stale, longer temporary file from an earlier attempt leaves nothing behind.
  dir.Write("keys.tmp", kContent + kContent + "stale tail");
  int calls = 0;
  auto [count, err] = PrepareKeyFile(src, FakeDownload(kContent, nullptr, &calls));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(ReadFile(dir.path("keys")), kContent);
  EXPECT_FALSE(std::filesystem::exists(dir.path("keys.tmp")));
  EXPECT_EQ(src.key_file_md5, kContentMd5);
  // Present now: the next start reads it without fetching.
  EXPECT_EQ(PrepareKeyFile(src, FakeDownload(kContent, nullptr, &calls)).value, 3);
  EXPECT_EQ(calls, 1);
}

// The temporary name is made afresh: a link left there is removed, not written through, and
// a stale temporary file goes at the next start even when the key file is in place.
TEST(PrepareKeyFile, StaleTemporaryFilesAreRemoved) {
  TempDir dir;
  model::Src src = KeyFileSrc(dir.path("keys"));
  src.key_file_download_url = "http://example.invalid/keys";
  const std::string victim = dir.Write("victim", "untouched");
  ASSERT_EQ(::symlink(victim.c_str(), dir.path("keys.tmp").c_str()), 0);
  ASSERT_EQ(PrepareKeyFile(src, FakeDownload(kContent)).value, 3);
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(ReadFile(dir.path("keys")), kContent);

  dir.Write("keys.tmp", "left by a run that ended mid-download");
  ASSERT_EQ(PrepareKeyFile(src, FakeDownload(kContent)).value, 3);
  EXPECT_FALSE(std::filesystem::exists(dir.path("keys.tmp")));
}

// A body longer than key_file_size is stopped at the write that passes it; shorter is the
// size check's fatal error; neither leaves a file behind.
TEST(PrepareKeyFileDeathTest, DownloadIsHeldToKeyFileSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  model::Src src = KeyFileSrc(dir.path("keys"));
  src.key_file_download_url = "http://example.invalid/keys";
  src.key_file_size = 10000;
  int64_t offered = 0;
  KeyFileDownloader endless = [&](const std::string&, base::Writer& dst) -> base::Error {
    const std::string chunk(4096, 'x');
    while (offered < (int64_t{1} << 30)) {
      if (base::Error err = base::WriteString(dst, chunk).err) return err;
      offered += static_cast<int64_t>(chunk.size());
    }
    return nullptr;
  };
  auto [count, err] = PrepareKeyFile(src, endless);
  EXPECT_EQ(base::ErrText(err), "the key file download is longer than key_file_size (10000 bytes)");
  EXPECT_EQ(offered, 8192);  // two chunks fit, the third is refused
  EXPECT_FALSE(std::filesystem::exists(dir.path("keys")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("keys.tmp")));

  EXPECT_EXIT(PrepareKeyFile(src, FakeDownload(kContent)), ::testing::ExitedWithCode(1),
              HasSubstr("check file size failed, expect :10000, actual :161"));
  EXPECT_FALSE(std::filesystem::exists(dir.path("keys")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("keys.tmp")));
}

TEST(PrepareKeyFile, FailedFetchIsReturnedAndLeavesNoFile) {
  TempDir dir;
  model::Src src = KeyFileSrc(dir.path("keys"));
  src.key_file_download_url = "http://example.invalid/keys";
  base::Error failure = base::NewError("getKeyFileByUrl failed");
  auto [count, err] = PrepareKeyFile(src, FakeDownload("", failure));
  EXPECT_EQ(err, failure);
  EXPECT_FALSE(std::filesystem::exists(dir.path("keys")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("keys.tmp")));
}

TEST(ListKeyFile, NumbersTasksWithTheOffsetAfterTheirLine) {
  TempDir dir;
  std::string path = dir.Write("keys", kContent);
  const int64_t end1 = static_cast<int64_t>(kLine1.size());
  const int64_t end2 = end1 + static_cast<int64_t>(kLine2.size());
  const int64_t end3 = end2 + static_cast<int64_t>(kLine3.size());
  struct Case {
    int64_t offset, index;
    std::vector<std::string> keys;
    std::vector<int64_t> offsets;
  };
  const Case cases[] = {
      {0, 0, {"a.txt", "b.txt", "c.txt"}, {end1, end2, end3}},
      {end1, 1, {"b.txt", "c.txt"}, {end2, end3}},  // resumed in the middle
      {end3, 3, {}, {}},                             // at the end
      {end3 + 100, 3, {}, {}},                       // past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    TaskQueue q(10);
    ListKeyFile(base::Context(), path, c.offset, c.index, true, {}, q);
    EXPECT_TRUE(q.closed());
    auto tasks = PopN(q);
    ASSERT_EQ(tasks.size(), c.keys.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      EXPECT_EQ(tasks[i].result.key, c.keys[i]);
      EXPECT_EQ(tasks[i].result.index, c.index + 1 + static_cast<int64_t>(i));
      EXPECT_EQ(tasks[i].result.offset, c.offsets[i]);
    }
  }
}

TEST(ListKeyFile, LinesPassIntoTasksAndLogWithoutKeys) {
  TempDir dir;
  std::string path = dir.Write("keys", R"({"key":"k","index":77,"offset":5,"md5":"m","host":"h","src_secret_key":"S3CR3T"})" "\n");
  LogCapture logs;
  TaskQueue q(10);
  ListKeyFile(base::Context(), path, 0, 0, true, {}, q);
  auto tasks = PopN(q);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].result.index, 1);  // index and offset of the line are the listing's
  EXPECT_GT(tasks[0].result.offset, 5);
  EXPECT_EQ(tasks[0].result.md5, "m");
  EXPECT_EQ(tasks[0].result.host, "h");
  EXPECT_EQ(tasks[0].result.size, -1);
  EXPECT_EQ(tasks[0].src_secret_key, "S3CR3T");
  EXPECT_THAT(logs.text(), HasSubstr("read from key_file 1"));
  EXPECT_THAT(logs.text(), HasSubstr("the listing has ended: its last task is task 1"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("S3CR3T")));
}

// The log line of a long line shows its first bytes only; the task has all of it.
TEST(ListKeyFile, LogLinesOfLongLinesAreCut) {
  TempDir dir;
  const std::string key(500000, 'k');
  std::string path = dir.Write("keys", R"({"key":")" + key + "\"}\n" + kLine1);
  LogCapture logs;
  TaskQueue q(10);
  ListKeyFile(base::Context(), path, 0, 0, true, {}, q);
  auto tasks = PopN(q);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].result.key, key);
  EXPECT_THAT(logs.text(), HasSubstr("...(500010 bytes)"));
  EXPECT_LT(logs.text().size(), 4096u);
}

// local_path passes into the task only when asked (a local source); otherwise it is dropped,
// with one warning for the whole file.
TEST(ListKeyFile, LocalPathOnlyWhenKept) {
  TempDir dir;
  std::string path = dir.Write("keys", kLine2 + kLine2 + kLine1);
  for (bool keep : {true, false}) {
    LogCapture logs;
    TaskQueue q(10);
    ListKeyFile(base::Context(), path, 0, 0, keep, {}, q);
    auto tasks = PopN(q);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].result.local_path, keep ? "/d/b.txt" : "");
    EXPECT_EQ(tasks[1].result.local_path, keep ? "/d/b.txt" : "");
    EXPECT_EQ(tasks[0].result.key, "b.txt");
    const std::string warning = "key file line 1 has local_path, which only a local source reads";
    EXPECT_EQ(logs.text().find(warning) != std::string::npos, !keep) << logs.text();
    EXPECT_EQ(logs.text().find("key file line 2 has"), std::string::npos);
  }
}

// A line the start never saw (the file grew after it) is held to the hand-out by the listing:
// one too large to send is a failed task in its place, with its offset, and never queued.
TEST(ListKeyFile, ALineTooLargeToHandOutIsAFailedTask) {
  TempDir dir;
  std::string path = dir.Write("keys", kLine1 + kLine2 + kLine3);
  std::vector<std::pair<model::TaskInfo, int>> failed;
  ListingHooks hooks;
  hooks.handOut = [](model::TaskInfo t) {
    if (t.result.key == "b.txt") t.result.download_url.assign(16 << 20, 'u');  // what a hand-out could add
    return t;
  };
  hooks.failed = [&](const base::Context&, model::TaskInfo t, int code, std::string reason) {
    EXPECT_THAT(reason, HasSubstr("the task cannot be handed out: its task would be handed out in "));
    failed.emplace_back(std::move(t), code);
    return true;
  };
  TaskQueue q(10);
  ListKeyFile(base::Context(), path, 0, 0, true, hooks, q);
  auto tasks = PopN(q);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].result.key, "a.txt");
  EXPECT_EQ(tasks[1].result.key, "c.txt");
  EXPECT_EQ(tasks[1].result.index, 3);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first.result.key, "b.txt");
  EXPECT_EQ(failed[0].first.result.index, 2);
  EXPECT_EQ(failed[0].first.result.offset, static_cast<int64_t>(kLine1.size() + kLine2.size()));
  EXPECT_EQ(failed[0].second, 400);
}

TEST(ListKeyFile, StopsWhenItsContextEnds) {
  TempDir dir;
  std::string path = dir.Write("keys", kContent);
  TaskQueue q(1);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread t([&, ctx = ctx] { ListKeyFile(ctx, path, 0, 0, true, {}, q); });
  model::TaskInfo first;
  ASSERT_EQ(q.Pop(base::Context(), &first), TaskQueue::PopStatus::kItem);
  cancel();
  t.join();
  EXPECT_FALSE(q.closed());  // a stopped listing has not ended
}

TEST(ListKeyFileDeathTest, FaultsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  TaskQueue q(10);
  EXPECT_EXIT(ListKeyFile(base::Context(), dir.path("missing"), 0, 0, true, {}, q), ::testing::ExitedWithCode(1),
              ContainsRegex("getKeyFromKeyList open keyList file: .*/missing , err: open "));
  std::string path = dir.Write("keys", kLine1 + "\n");
  EXPECT_EXIT(ListKeyFile(base::Context(), path, 0, 0, true, {}, q), ::testing::ExitedWithCode(1),
              HasSubstr("ListSource parseOneLine err "));
  EXPECT_EXIT(ListKeyFile(base::Context(), path, -1, 0, true, {}, q), ::testing::ExitedWithCode(1),
              HasSubstr("getKeyFromKeyList seek err: "));
}

}  // namespace
}  // namespace vamu::source
