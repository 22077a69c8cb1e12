// Job behaviour of the real program as separate processes beside the stand-in platform:
// insert-only jobs and deleted keys, result and progress files, an incremental job that picks up
// new files when it is started again, the worker status endpoint, the shared secret between the
// workers and the scheduler, and the bandwidth limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "e2e_fixture.h"
#include "vamuimport/model/progress.h"

namespace vamu::e2e {
namespace {

using std::chrono::seconds;

// The work directory's files whose names start with prefix: name -> content. A progress file
// being replaced ("NAME.tmp", renamed when complete) is not one of them.
std::map<std::string, std::string> FilesStartingWith(const Job& job, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : job.WorkFiles())
    if (name.starts_with(prefix) && !name.ends_with(".tmp")) out[name] = content;
  return out;
}

// A local tree of n files "f<i>" of size bytes each (different contents).
void WriteTree(Job& job, int n, size_t size) {
  for (int i = 0; i < n; ++i) job.dir().Write("src/f" + std::to_string(i), std::string(size, static_cast<char>('a' + i)));
}

// A key file naming the n files of WriteTree by their local paths and sizes.
std::string TreeKeyFile(Job& job, int n, size_t size) {
  std::string keys;
  for (int i = 0; i < n; ++i) {
    std::string f = "f" + std::to_string(i);
    keys += "{\"key\":\"" + f + "\",\"local_path\":" + Q(job.dir().path("src/" + f)) +
            ",\"size\":" + std::to_string(size) + "}\n";
  }
  return job.dir().Write("keys.jsonl", keys);
}

// Workers serving a local source's key file are local sources over the same directory.
Members LocalWorker(Job& job, Members more = {}) {
  more["src_type"] = Q("local");
  more["src_prefix"] = Q(job.dir().path("src/"));
  return more;
}

// The sequence number of the stand-in's last logged request.
uint64_t LastLogSeq(Job& job) {
  auto log = base::json::Parse(job.standin().Log());
  if (log.err || log.value.items.empty()) return 0;
  const auto* seq = log.value.items.back().Find("seq");
  return seq ? (seq->u ? seq->u : static_cast<uint64_t>(seq->i)) : 0;
}

TEST(Job, InsertOnlyAndDeletedKeysWithResultAndProgressFiles) {
  // "exists" is in the destination already; "gone" is reported deleted by the query service.
  Job job(R"("objects":[{"bucket":"bucket","key":"exists","data":"old"}],)"
          R"("deleted":[{"bucket":"bucket","key":"gone"}])");
  job.dir().Write("src/exists", "new");
  job.dir().Write("src/gone", "deleted key");
  job.dir().Write("src/fresh", "fresh bytes");
  // A local source with a key file may be served by workers of other processes on this host.
  std::string keys;
  for (const char* k : {"exists", "fresh", "gone"})
    keys += "{\"key\":\"" + std::string(k) + "\",\"local_path\":" + Q(job.dir().path("src/") + k) +
            ",\"size\":" + std::to_string(std::filesystem::file_size(job.dir().path("src/") + k)) + "}\n";
  std::string keyFile = job.dir().Write("keys.jsonl", keys);
  job.StartScheduler({{"src_type", Q("local")},
                      {"src_prefix", Q(job.dir().path("src/"))},
                      {"key_file", Q(keyFile)},
                      {"insert_only", "true"}});
  job.StartWorkers(2, LocalWorker(job, {{"del_query_hosts", "[" + Q(job.standin().ports().query) + "]"}}));
  ASSERT_TRUE(job.WaitFinished(3)) << job.Logs();

  EXPECT_EQ(job.standin().Object("bucket", "exists"), "old");
  EXPECT_EQ(job.standin().Object("bucket", "fresh"), "fresh bytes");
  EXPECT_EQ(job.standin().Object("bucket", "gone"), std::nullopt);

  // One result file per status code, each line naming its key.
  struct Want {
    std::string code, key;
  } wants[] = {{"200-", "\"fresh\""}, {"201-", "\"gone\""}, {"614-", "\"exists\""}};
  for (const auto& w : wants) {
    auto files = FilesStartingWith(job, w.code);
    ASSERT_EQ(files.size(), 1u) << w.code << "\n" << job.Logs();
    EXPECT_NE(files.begin()->second.find(w.key), std::string::npos) << files.begin()->second;
    EXPECT_EQ(files.begin()->second.find("\"sk\""), std::string::npos);  // no secret key in results
  }
  // The progress file reaches the end of the job (it is written every second).
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto files = FilesStartingWith(job, "progresses-");
        model::CombineSortedProgress p;
        return files.size() == 1 && !base::json::DecodeLenient(files.begin()->second, p) && p.latest_index == 3;
      },
      seconds(30)))
      << job.Logs();
}

TEST(Job, IncrementalJobStartedAgainImportsOnlyNewFiles) {
  Job job;
  WriteTree(job, 3, 1000);
  Members conf = {{"src_type", Q("local")},
                  {"src_prefix", Q(job.dir().path("src/"))},
                  {"src_objects_count", "4"},
                  {"is_incremental", "true"},
                  {"incremental_mode_interval", "900"}};
  job.StartBoth(conf);
  ASSERT_TRUE(job.WaitFinished(3)) << job.Logs();
  // Wait for the progress file to hold the finished run, then stop and add a file.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto files = FilesStartingWith(job, "progresses-");
        return files.size() == 1 && files.begin()->second.find("\"latest_index\":3") != std::string::npos;
      },
      seconds(30)))
      << job.Logs();
  job.StopAll();
  job.dir().Write("src/f3", "new after the first run");
  const uint64_t seen = LastLogSeq(job);

  job.StartBoth(conf);
  ASSERT_TRUE(job.WaitFinished(4)) << job.Logs();
  EXPECT_EQ(job.standin().Object("bucket", "f3"), "new after the first run");
  // The second run uploaded the new file only.
  std::string secondLog = job.standin().Log(seen);
  auto second = base::json::Parse(secondLog);
  ASSERT_EQ(second.err, nullptr);
  int puts = 0;
  for (const auto& e : second.value.items)
    if (const auto* r = e.Find("route"); r && r->s == "put") ++puts;
  EXPECT_EQ(puts, 1) << secondLog << "\n" << job.Logs();
  EXPECT_EQ(FilesStartingWith(job, "200-").size(), 2u);  // a result file per run
}

TEST(Job, WorkerStatusEndpointCountsEveryTransfer) {
  Job job;
  WriteTree(job, 6, 5000);
  job.StartScheduler({{"src_type", Q("local")},
                      {"src_prefix", Q(job.dir().path("src/"))},
                      {"key_file", Q(TreeKeyFile(job, 6, 5000))}});
  job.StartWorkers(2, LocalWorker(job));
  ASSERT_TRUE(job.WaitFinished(6)) << job.Logs();

  // A worker's endpoint is started beside its executors, and lists each as it starts: on a busy
  // machine both may come after the job's end.
  auto info = [](int port) { return Call("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/workerInfo"); };
  for (int port : job.webPorts()) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto [code, body] = info(port);
          auto doc = base::json::Parse(body);
          const base::json::Value* executors = doc.err ? nullptr : doc.value.Find("executors");
          return code == 200 && executors && executors->items.size() >= 4;
        },
        seconds(60)))
        << port << "\n" << job.Logs();
  }
  uint64_t tasks = 0;
  for (int port : job.webPorts()) {
    auto [code, body] = info(port);
    ASSERT_EQ(code, 200) << body;
    auto doc = base::json::Parse(body);
    ASSERT_EQ(doc.err, nullptr) << body;
    const base::json::Value* executors = doc.value.Find("executors");
    ASSERT_NE(executors, nullptr) << body;
    EXPECT_EQ(executors->items.size(), 4u);
    for (const auto& e : executors->items) {
      EXPECT_NE(e.Find("synchronized_bytes"), nullptr) << body;
      if (const auto* r = e.Find("task_result"))
        if (const auto* ok = r->Find("code_200")) tasks += ok->u ? ok->u : static_cast<uint64_t>(ok->i);
    }
    EXPECT_NE(doc.value.Find("pid"), nullptr) << body;
    EXPECT_EQ(body.find("\"sk\""), std::string::npos);
  }
  EXPECT_EQ(tasks, 6u);  // every transfer, over both workers
}

TEST(Job, SharedSecretGuardsTheScheduler) {
  Job job;
  WriteTree(job, 2, 100);
  job.StartScheduler({{"src_type", Q("local")},
                      {"src_prefix", Q(job.dir().path("src/"))},
                      {"key_file", Q(TreeKeyFile(job, 2, 100))}});
  ASSERT_TRUE(job.WaitServing()) << job.Logs();

  // Without the secret, or with another one, every route refuses.
  for (const char* path : {"/progress", "/acquire", "/report"}) {
    for (const std::string& auth : {std::string(), std::string("Bearer wrong")}) {
      std::map<std::string, std::string> h;
      if (!auth.empty()) h["Authorization"] = auth;
      auto [code, body] = Call("POST", job.schedulerAddr() + path, h, "{}");
      EXPECT_EQ(code, 401) << path << " " << auth << " " << body;
      EXPECT_EQ(body.find("\"sk\""), std::string::npos);
    }
  }
  // A worker with the wrong secret gets no task; one with the right secret does the job.
  BackgroundProcess& wrong = job.StartWorker(LocalWorker(job, {{"scheduler_token", Q("wrong")}}));
  ASSERT_TRUE(WaitUntil([&] { return wrong.Log().find("worker failed to acquire task") != std::string::npos; },
                        seconds(60)))
      << job.Logs();
  EXPECT_EQ(job.standin().Object("bucket", "f0"), std::nullopt);
  EXPECT_EQ(job.LatestIndex(), 0);
  job.StartWorkers(1, LocalWorker(job));
  ASSERT_TRUE(job.WaitFinished(2)) << job.Logs();
  EXPECT_EQ(job.standin().Object("bucket", "f1"), std::string(100, 'b'));
}

TEST(Job, BandwidthLimitHolds) {
  // One executor copies eight 1 MiB files one after another under a limit of 2 MiB/s; the time
  // between the first and the last file's arrival gives the rate of the seven after the first.
  constexpr int kFiles = 8;
  constexpr double kLimit = 2.0 * 1048576;
  Job job;
  WriteTree(job, kFiles, 1 << 20);
  job.StartBoth({{"src_type", Q("local")},
                 {"src_prefix", Q(job.dir().path("src/"))},
                 {"src_objects_count", std::to_string(kFiles)},
                 {"worker_goroutine_num", "1"},
                 {"worker_rate_limit_mb", "2"}});
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> first, last;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto [code, body] = job.standin().AdminCall("GET", "/objects?bucket=bucket");
        size_t n = 0;
        for (size_t p = body.find("\"key\""); p != std::string::npos; p = body.find("\"key\"", p + 1)) ++n;
        if (n >= 1 && !first) first = Clock::now();
        if (n >= kFiles) last = Clock::now();
        return last.has_value();
      },
      seconds(120)))
      << job.Logs();
  double secondsTaken = std::chrono::duration<double>(*last - *first).count();
  double rate = (kFiles - 1) * double(1 << 20) / secondsTaken;
  // Never faster than the limit and a tenth; the lower bound leaves room for a loaded machine.
  EXPECT_LE(rate, 1.10 * kLimit) << secondsTaken << " s";
  EXPECT_GE(rate, 0.75 * kLimit) << secondsTaken << " s";
}

}  // namespace
}  // namespace vamu::e2e

namespace vamu::e2e {
namespace {

// Without its scheduler the worker of a mode-0 process would ask for ever: the process ends with
// the scheduler-only role's fatal line.
TEST(Job, BothRolesEndWhenTheSchedulerCannotListen) {
  Job job;
  WriteTree(job, 1, 10);
  // Something else holds the scheduler's port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(job.schedulerPort()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  BackgroundProcess& both = job.StartBoth({{"src_type", Q("local")},
                              {"src_prefix", Q(job.dir().path("src/"))},
                              {"src_objects_count", "1"}});
  EXPECT_EQ(both.Wait(), 1) << job.Logs();
  ::close(fd);
  std::string log = both.Log();
  size_t at = log.find("scheduler failed to listen and serve on 127.0.0.1:" + std::to_string(job.schedulerPort()));
  ASSERT_NE(at, std::string::npos) << log;
  size_t lineStart = log.rfind('\n', at) + 1;  // npos + 1 is 0
  EXPECT_NE(log.substr(lineStart, at - lineStart).find("[FATAL]"), std::string::npos) << log;
  EXPECT_NE(log.find("address already in use", at), std::string::npos) << log;
}

}  // namespace
}  // namespace vamu::e2e
