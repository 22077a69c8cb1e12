// The scheduler's download of a missing key file, with the real program: a server whose body
// never ends is cut off once the body passes key_file_size, the scheduler ends with that error,
// and no key file or temporary file is left behind; a body of the right size is imported.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/http/test_server.h"
#include "e2e_fixture.h"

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

}  // namespace
}  // namespace vamu::e2e
