// The scheduler's key file, with the real program: the download of a missing key file (a server
// whose body never ends is cut off once the body passes key_file_size, a failed download ends
// the start naming its cause, and no key file or temporary file is left behind); lines a report
// could not carry end the start naming the line, and lines with sane fields import.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "base/base64.h"
#include "base/http/test_server.h"
#include "e2e_fixture.h"
#include "storage/crypto/md5.h"
#include "storage/etag/tetag.h"

namespace vamu::e2e {
namespace {

using std::chrono::seconds;

TEST(KeyFileDownload, StopsPastKeyFileSize) {
  std::atomic<int64_t> sent{0};
  base::http::testing::TestServer server;
  (void)server.mux->HandleFunc("/endless", [&](base::http::ResponseWriter& w, base::http::Request& r) {
    const std::string chunk(65536, '{');
    while (!r.ctx.Done() && sent < (int64_t{1} << 30)) {
      if (w.WriteString(chunk).err) return;
      sent += static_cast<int64_t>(chunk.size());
    }
  });
  (void)server.mux->HandleFunc("/keys", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.WriteString("{\"key\":\"k\",\"download_url\":\"http://127.0.0.1:1/k\"}\n");
  });
  Job job;
  const std::string keyFile = job.dir().path("keys.jsonl");
  BackgroundProcess& sched = job.StartScheduler({{"src_type", Q("http")},
                                                 {"key_file", Q(keyFile)},
                                                 {"key_file_download_url", Q(server.base + "/endless")},
                                                 {"key_file_size", "100000"}});
  ASSERT_TRUE(WaitUntil([&] { return !sched.Running(); }, seconds(60))) << job.Logs();
  EXPECT_NE(sched.Log().find("the key file download is longer than key_file_size (100000 bytes)"), std::string::npos)
      << job.Logs();
  EXPECT_LT(sent, int64_t{64} << 20);
  EXPECT_FALSE(std::filesystem::exists(keyFile));
  EXPECT_FALSE(std::filesystem::exists(keyFile + ".tmp"));

  // The same limit passes a key file of that size.
  const std::string line = "{\"key\":\"k\",\"download_url\":\"http://127.0.0.1:1/k\"}\n";
  Job ok;
  const std::string okFile = ok.dir().path("keys.jsonl");
  ok.StartScheduler({{"src_type", Q("http")},
                     {"key_file", Q(okFile)},
                     {"key_file_download_url", Q(server.base + "/keys")},
                     {"key_file_size", std::to_string(line.size())}});
  ASSERT_TRUE(ok.WaitServing()) << ok.Logs();
  EXPECT_EQ(source::testing::ReadFile(okFile), line);
  EXPECT_FALSE(std::filesystem::exists(okFile + ".tmp"));
}

// A scheduler named name over the key file at path, with further members; waits for its end.
BackgroundProcess& RunScheduler(Job& job, const std::string& name, const Members& members) {
  Members m = job.SchedulerMembers();
  m["mode"] = "1";
  m["is_scheduler"] = "true";
  BackgroundProcess& p = job.Start(name, m, members);
  EXPECT_TRUE(WaitUntil([&] { return !p.Running(); }, seconds(60))) << job.Logs();
  return p;
}

// A failed download ends the start with a line that carries the cause, and not the URL's query.
TEST(KeyFileDownload, FailureNamesItsCause) {
  std::atomic<int> status{404};
  base::http::testing::TestServer server;
  (void)server.mux->HandleFunc("/keys", [&](base::http::ResponseWriter& w, base::http::Request&) {
    w.WriteHeader(status);
  });
  struct Case {
    const char* name;
    std::string url;
    int status;
    std::string cause;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:1/keys", 0, "getKeyFileByUrl failed: Get \"http://127.0.0.1:1/keys\": dial tcp"},
      {"404", server.base + "/keys", 404, "getKeyFileByUrl failed: the key file download was answered 404 Not Found"},
      {"500", server.base + "/keys", 500, "getKeyFileByUrl failed: the key file download was answered 500"},
  };
  Job job;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    const std::string keyFile = job.dir().path(std::string("keys-") + c.name);
    BackgroundProcess& sched = RunScheduler(job, std::string("scheduler-") + c.name,
                                            {{"src_type", Q("http")},
                                             {"key_file", Q(keyFile)},
                                             {"key_file_download_url", Q(c.url + "?token=SECRET-TOKEN")}});
    EXPECT_NE(sched.Log().find(c.cause), std::string::npos) << sched.Log();
    EXPECT_EQ(sched.Log().find("SECRET-TOKEN"), std::string::npos) << sched.Log();
    EXPECT_FALSE(std::filesystem::exists(keyFile));
  }
}

// A worker reports a task with every field of its line: a line whose report would be refused,
// or that is too long, ends the start with the line's number.
TEST(KeyFile, LinesAReportCouldNotCarryEndTheStart) {
  std::string parts = "[1";
  for (int i = 1; i <= 10000; ++i) parts += ",1";
  parts += "]";
  const std::map<std::string, std::string> cases = {
      {"status-code", R"({"key":"k2","status_code":1234})"},
      {"hash", R"({"key":"k2","hash":")" + std::string(2048, 'h') + "\"}"},
      {"parts", R"({"key":"k2","parts":)" + parts + "}"},
      {"long-line", R"({"key":")" + std::string(10 << 20, 'k') + "\"}"},
  };
  Job job;
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    const std::string keyFile =
        job.dir().Write("keys-" + name, "{\"key\":\"k1\"}\n" + line + "\n{\"key\":\"k3\"}\n");
    BackgroundProcess& sched =
        RunScheduler(job, "scheduler-" + name, {{"src_type", Q("http")}, {"key_file", Q(keyFile)}});
    EXPECT_EQ(sched.Wait(), 1);
    const std::string log = sched.Log();
    const size_t at = log.find("importKeyFile parseOneLine err ");
    ASSERT_NE(at, std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find(" 2\n", at), std::string::npos) << log.substr(at, 300);  // the line's number
    EXPECT_LT(log.size(), size_t{64} << 10);  // no line is logged whole
  }
}

// Lines that carry sane report fields (no status code yet, the objects' own digests) import,
// with one result line per object.
TEST(KeyFile, SaneFieldsImportWithOneResultLineEach) {
  const std::map<std::string, std::string> objects = {{"a.txt", "alpha"}, {"b.bin", std::string(70000, 'b')}};
  base::http::testing::TestServer files;
  (void)files.mux->HandleFunc("/files/", [&](base::http::ResponseWriter& w, base::http::Request& r) {
    auto it = objects.find(r.url.path.substr(7));
    if (it == objects.end()) {
      w.WriteHeader(404);
      return;
    }
    w.header().Set("Content-Length", std::to_string(it->second.size()));
    w.WriteString(it->second);
  });
  std::string keys;
  for (const auto& [key, data] : objects) {
    tetag::Digest hash;
    (void)hash.Write(data);
    crypto::Md5 md5;
    md5.Write(data);
    // The worker checks the hash of an object whose line gives no MD5.
    keys += "{\"key\":" + Q(key) + ",\"download_url\":" + Q(files.base + "/files/" + key) +
            ",\"size\":" + std::to_string(data.size()) + ",\"status\":0,\"status_code\":0" +
            (key == "a.txt" ? ",\"md5\":" + Q(base::Hex(md5.Sum())) : "") +
            ",\"hash\":" + Q(base::UrlsafeBase64(hash.Sum())) + ",\"error\":\"\"}\n";
  }
  Job job;
  const std::string keyFile = job.dir().Write("keys.jsonl", keys);
  job.StartScheduler({{"src_type", Q("http")}, {"key_file", Q(keyFile)}});
  job.StartWorkers(1);
  ASSERT_TRUE(job.WaitFinished(static_cast<int64_t>(objects.size()))) << job.Logs();
  for (const auto& [key, data] : objects) EXPECT_EQ(job.standin().Object("bucket", key), data) << key;
  // The results reach the files at the next persist pass.
  std::string results;
  ASSERT_TRUE(WaitUntil(
      [&] {
        results.clear();
        for (const auto& [name, text] : job.WorkFiles())
          if (name.starts_with("200-")) results += text;
        return std::count(results.begin(), results.end(), '\n') >= 2;
      },
      seconds(30)))
      << job.Logs();
  EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), 2) << results;
  for (const auto& [key, data] : objects) EXPECT_NE(results.find("\"key\":" + Q(key)), std::string::npos) << results;
}

}  // namespace
}  // namespace vamu::e2e
