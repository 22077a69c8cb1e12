// The scheduler's key file, with the real program: the download of a missing key file (a server
// whose body never ends is cut off once the body passes key_file_size, a failed download ends
// the start naming its cause, and no key file or temporary file is left behind); lines whose
// task could not go out and come back end the start naming the line.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "base/http/test_server.h"
#include "e2e_fixture.h"

namespace vamu::e2e {
namespace {

using std::chrono::seconds;

// Starts a scheduler under name with members over the job's, and waits for its end.
BackgroundProcess& RunScheduler(Job& job, const std::string& name, const Members& members) {
  Members m = job.SchedulerMembers();
  m["mode"] = "1";
  m["is_scheduler"] = "true";
  BackgroundProcess& p = job.Start(name, m, members);
  EXPECT_TRUE(WaitUntil([&] { return !p.Running(); }, seconds(60))) << job.Logs();
  return p;
}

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

// A failed download ends the start with a line that carries the cause (each cause is in the
// HTTP source's tests), and not the URL's query.
TEST(KeyFileDownload, FailureNamesItsCause) {
  Job job;
  const std::string keyFile = job.dir().path("keys.jsonl");
  BackgroundProcess& sched =
      RunScheduler(job, "scheduler", {{"src_type", Q("http")},
                                      {"key_file", Q(keyFile)},
                                      {"key_file_download_url", Q("http://127.0.0.1:1/keys?token=SECRET-TOKEN")}});
  EXPECT_EQ(sched.Wait(), 1);
  const std::string cause = "getKeyFileByUrl failed: Get \"http://127.0.0.1:1/keys\": dial tcp 127.0.0.1:1: connect: ";
  EXPECT_NE(sched.Log().find(cause), std::string::npos) << sched.Log();
  EXPECT_EQ(sched.Log().find("SECRET-TOKEN"), std::string::npos) << sched.Log();
  EXPECT_FALSE(std::filesystem::exists(keyFile));
}

// A worker reports a task with every field of its line: a line whose report would be refused,
// that is too long, whose task would not fit the reply of "/acquire" once handed out, or that
// is not text, ends the start with the line's number.
TEST(KeyFile, LinesWhoseTaskCouldNotGoRoundEndTheStart) {
  std::string parts = "[1";
  for (int i = 1; i <= 10000; ++i) parts += ",1";
  parts += "]";
  const std::map<std::string, std::string> cases = {
      {"status-code", R"({"key":"k2","status_code":1234})"},
      {"hash", R"({"key":"k2","hash":")" + std::string(2048, 'h') + "\"}"},
      {"parts", R"({"key":"k2","parts":)" + parts + "}"},
      {"long-line", R"({"key":")" + std::string(10 << 20, 'k') + "\"}"},
      // Written "\u003c" each, in the key, src_key and the download URL: about 18 MiB.
      {"grows-past-the-reply", R"({"key":")" + std::string((1 << 20) - 10, '<') + "\"}"},
      {"not-utf8", "{\"key\":\"y4\xff\xfe\"}"},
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

}  // namespace
}  // namespace vamu::e2e
