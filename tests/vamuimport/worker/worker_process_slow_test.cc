// Runs the built program with both roles in one process (mode 0) against the stand-in: the
// scheduler lists a local tree, the worker on the main thread copies every file, and the stored
// bytes match; the worker's status endpoint answers meanwhile. Also a worker alone (mode 1,
// is_scheduler false) against a scheduler process.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "base/http/client.h"
#include "standin_fixture.h"
#include "vamuimport/source/source_test_util.h"

namespace vamu {
namespace {

using source::testing::TempDir;
using testing::BackgroundProcess;

class WorkerProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Error err = standin_.Start();
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
  }
  static void TearDownTestSuite() { standin_.Stop(); }
  static testing::StandinProcess& S() { return *standin_; }

  // A tree of files with bytes of every value, one of them larger than a read buffer.
  std::vector<std::pair<std::string, std::string>> Tree() {
    std::string big(300000, '\0');
    // Since 7 is odd, i * 7 runs through all 256 byte values, and i / 251 shifts the pattern so
    // that it does not repeat every 256 bytes: byte 0 is 0, byte 256 is 1792 + 1, which is 1 as a
    // byte. A block stored at the wrong offset therefore shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    // The explicit length 4 keeps the bytes after the leading NUL, which a plain literal would
    // lose. The number of files has to agree with src_objects_count in Conf.
    std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "a"}, {"sub/b.bin", std::string("\0\1\2\377", 4)}, {"sub/deep/big", big}, {"empty", ""}};
    for (const auto& [name, data] : files) dir.Write("tree/" + name, data);
    dir.Mkdir("work");
    return files;
  }

  // The configuration of both roles over the tree, on free loopback ports.
  std::string Conf(uint32_t mode, bool isScheduler, const std::string& prefix, const std::string& more = "") {
    // Each call picks new ports and overwrites the stored ones, so configurations that must meet
    // at one scheduler have to come from a single call.
    schedPort_ = testing::FreeLoopbackPort();
    webPort_ = testing::FreeLoopbackPort();
    const std::string sched = "127.0.0.1:" + std::to_string(schedPort_);
    // bind_host and scheduler_addr carry the same port, which is how the worker finds the
    // scheduler. The text in more lands right before the closing brace, so it must begin with a
    // comma.
    return R"({"mode": )" + std::to_string(mode) + R"(, "is_scheduler": )" + (isScheduler ? "true" : "false") +
           R"(, "dst_bucket": "bucket", "dst_access_key": "ak", "dst_secret_key": "sk", "dst_prefix": ")" + prefix +
           R"(", "work_dirs": ["work"], "uc_host": ")" + S().ports().uc + R"(", "rs_host": ")" + S().ports().rs +
           R"(", "src_type": "local", "src_prefix": ")" + dir.path("tree/") + R"(", "bind_host": ")" + sched +
           R"(", "scheduler_addr": "http://)" + sched + R"(", "web_bind_host": "127.0.0.1:)" +
           std::to_string(webPort_) +
           R"(", "worker_goroutine_num": 2, "persist_processed_intervals": 1, "dump_progress_intervals": 1,
           "enable_cache": true, "local_file_dir": ")" + dir.path("cache") + R"(", "debug_level": 1, "src_objects_count": 4)" +
           more + "}";
  }

  // True once every file is stored under prefix with its bytes.
  bool WaitForObjects(const std::vector<std::pair<std::string, std::string>>& files, const std::string& prefix,
                      BackgroundProcess& p) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // A process that exits ends the wait at once, so the caller prints its log without sitting out
    // the 90 seconds.
    while (std::chrono::steady_clock::now() < until && p.Running()) {
      bool all = true;
      // After the first mismatch the && skips the remaining fetches of this round; the next round
      // starts again from the first file.
      for (const auto& [name, data] : files) all = all && S().Object("bucket", prefix + name) == data;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Gives the HTTP status, or 0 with body untouched when the request cannot be built or sent. Conf
  // must have run before, as it sets the port.
  int StatusPage(std::string* body) {
    auto req = base::http::NewRequest("GET", "http://127.0.0.1:" + std::to_string(webPort_) + "/api/v1/workerInfo");
    if (req.err) return 0;
    base::http::Client client;
    client.timeout = std::chrono::seconds(30);
    auto resp = client.Do(base::Context(), req.value);
    if (resp.err) return 0;
    *body = base::ReadAll(*resp.value->body).value;
    return resp.value->statusCode;
  }

  static inline testing::SuiteStandin standin_;
  TempDir dir;
  int schedPort_ = 0, webPort_ = 0;
};

// is_scheduler is false here, yet a scheduler has to come up: mode 0 starts both roles regardless.
TEST_F(WorkerProcessTest, BothRolesImportALocalTree) {
  auto files = Tree();
  dir.Write("both.conf", Conf(0, false, "both/"));
  auto p = BackgroundProcess::Start(dir.path(""), {"-f", "both.conf"}, "both.log");
  ASSERT_TRUE(p->WaitForLog("vamuimport scheduler is running at")) << p->Log();
  ASSERT_TRUE(WaitForObjects(files, "both/", *p)) << p->Log();
  std::string body;
  EXPECT_EQ(StatusPage(&body), 200) << p->Log();
  EXPECT_NE(body.find("code_200"), std::string::npos) << body;
  EXPECT_TRUE(p->Running()) << p->Log();
  // The quotes are part of the search, since a bare sk would also match inside a word such as
  // "task".
  EXPECT_EQ(p->Log().find("\"sk\""), std::string::npos) << "no secret key in the log";
}

TEST_F(WorkerProcessTest, WorkerAloneAgainstASchedulerProcess) {
  auto files = Tree();
  std::string keys;
  // The key list holds one JSON object per line, with the size taken from the data itself.
  for (const auto& [name, data] : files) keys += R"({"key": ")" + name + R"(", "local_path": ")" + dir.path("tree/" + name) + R"(", "size": )" +
                                      std::to_string(data.size()) + "}\n";
  dir.Write("keys", keys);
  const std::string conf = Conf(1, true, "alone/", R"(, "key_file": "keys")");
  dir.Write("sched.conf", conf);
  // The worker's configuration is an edited copy, not a second call of Conf, which would point it
  // at another scheduler port.
  std::string workerConf = conf;
  // 20 is the length of "is_scheduler": true with its quotes. The searched text must stay as Conf
  // spells it: if it is not found, replace throws std::out_of_range.
  workerConf.replace(workerConf.find(R"("is_scheduler": true)"), 20, R"("is_scheduler": false)");
  dir.Write("worker.conf", workerConf);
  auto sched = BackgroundProcess::Start(dir.path(""), {"-f", "sched.conf"}, "sched.log");
  ASSERT_TRUE(sched->WaitForLog("vamuimport scheduler is running at")) << sched->Log();
  auto worker = BackgroundProcess::Start(dir.path(""), {"-f", "worker.conf"}, "worker.log");
  ASSERT_TRUE(WaitForObjects(files, "alone/", *worker)) << worker->Log() << sched->Log();
  // Without this line in the worker's log, the tasks must have come from the other process.
  EXPECT_EQ(worker->Log().find("vamuimport scheduler is running at"), std::string::npos);
}

}  // namespace
}  // namespace vamu
