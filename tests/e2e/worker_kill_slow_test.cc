// A worker killed (SIGKILL) in the middle of a transfer: the scheduler hands its task out again
// once the task's report time-out has passed, another worker does it, and it is done once.
//
// The report time-out cannot be shorter than half an hour, and the scheduler measures it on its
// wall clock. So the scheduler runs under libfaketime (preloaded), whose offset the test keeps in
// a file that the library reads on every call: the test moves the scheduler's wall clock past
// the time-out once the worker is dead, while steady clocks and sleeps stay real.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "vamuimport/metrics/document.h"

namespace vamu::e2e {
namespace {

using std::chrono::seconds;

// The scheduler's wall clock under libfaketime, ahead of the real one by an offset the test sets.
class FakeWallClock {
 public:
  static constexpr const char* kLibrary = VAMU_FAKETIME_LIBRARY;

  explicit FakeWallClock(Job& job) : file_(job.dir().path("faketime.rc")), tmp_(file_ + ".tmp") { Set(seconds(0)); }

  // Whether the library is installed (the Debian package libfaketime, see scripts/setup).
  static bool Installed() { return std::filesystem::exists(kLibrary); }

  // The environment of a process on this clock: the offset file is read on every call (no
  // cache), and the monotonic clocks are left alone so that sleeps and time-outs stay real.
  std::vector<std::string> Env() const {
    return {std::string("LD_PRELOAD=") + kLibrary, "FAKETIME_TIMESTAMP_FILE=" + file_, "FAKETIME_NO_CACHE=1",
            "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  }

  // Moves the clock to real time + offset; the file is replaced whole, so no read sees half.
  void Set(seconds offset) {
    std::string text = "+" + std::to_string(offset.count()) + "\n";
    std::FILE* f = std::fopen(tmp_.c_str(), "w");
    ASSERT_NE(f, nullptr) << tmp_;
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(std::fclose(f), 0);
    std::filesystem::rename(tmp_, file_);
  }

 private:
  std::string file_, tmp_;
};

// The scheduler's wall clock as its replies' "Date" header shows it, in seconds since the Unix
// epoch; -1 when there is no reply or no date.
int64_t SchedulerWallClock(const Job& job) {
  base::http::Client client;
  auto req = base::http::NewRequest("GET", job.schedulerAddr() + "/progress");
  if (req.err) return -1;
  req.value.header.Set("Authorization", std::string("Bearer ") + Job::kToken);
  auto resp = client.Do(base::Context(), req.value);
  if (resp.err) return -1;
  std::string date = resp.value->header.Get("Date");
  std::tm tm{};
  if (date.empty() || !::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return -1;
  return static_cast<int64_t>(::timegm(&tm));
}

int64_t RealWallClock() { return static_cast<int64_t>(std::time(nullptr)); }

// The worker's status document from its status port.
std::optional<metrics::WorkerDoc> WorkerStatus(int webPort) {
  auto [code, body] = Call("GET", "http://127.0.0.1:" + std::to_string(webPort) + "/api/v1/workerInfo");
  metrics::WorkerDoc doc;
  if (code != 200 || base::json::DecodeLenient(body, doc)) return std::nullopt;
  return doc;
}

// Pseudo-random bytes, so that bytes lost, sent twice or out of place show.
std::string ObjectBytes(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 12345;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// The lines of the result files (one per finished task and run) that name key.
int ResultLinesOf(const Job& job, const std::string& key) {
  int n = 0;
  const std::string tag = "\"key\":" + Q(key);
  for (const auto& [name, text] : job.WorkFiles()) {
    if (name.empty() || name[0] < '0' || name[0] > '9' || name.ends_with(".tmp")) continue;
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) ++n;
  }
  return n;
}

// The uploads the stand-in has finished: those answered with 200, and the held one (when its
// hold has ended) with its status.
struct Puts {
  int stored = 0;
  std::optional<int64_t> held;
};
Puts PutsOf(Job& job) {
  Puts p;
  auto log = base::json::Parse(job.standin().Log());
  if (log.err) return p;
  for (const auto& e : log.value.items) {
    const auto* route = e.Find("route");
    const auto* status = e.Find("status");
    const auto* fault = e.Find("fault");
    if (!route || route->s != "put" || !status) continue;
    const int64_t code = status->u ? static_cast<int64_t>(status->u) : status->i;
    if (fault && fault->s == "delay") p.held = code;
    if (code == 200) ++p.stored;
  }
  return p;
}

// One object job: a scheduler on the moved wall clock, and workers of one executor each, the
// first of which is caught holding the task in the middle of its upload.
class WorkerKill : public ::testing::Test {
 protected:
  static constexpr int64_t kTimeout = 1800;  // the shortest report time-out the scheduler takes

  // One executor, with a heartbeat every second while it can run; a local source like the
  // scheduler's, so that it reads the files of the key file.
  Members OneExecutor() {
    return {{"worker_goroutine_num", "1"},
            {"worker_report_intervals", "1"},
            {"src_type", Q("local")},
            {"src_prefix", Q(job_.dir().path("src/"))}};
  }

  void SetUp() override {
    ASSERT_TRUE(FakeWallClock::Installed())
        << "libfaketime is missing: " << FakeWallClock::kLibrary
        << " (install the Debian package libfaketime, as scripts/setup does)";
    data_ = ObjectBytes(8 << 20);
    std::string path = job_.dir().Write("src/big", data_);
    std::string keyFile = job_.dir().Write("keys.jsonl", "{\"key\":\"big\",\"local_path\":" + Q(path) +
                                                              ",\"size\":" + std::to_string(data_.size()) + "}\n");
    // The first upload is held at the stand-in, its body unread, for fifteen seconds: the first
    // worker is caught in it.
    ASSERT_TRUE(job_.standin().AddFault(R"({"route":"put","count":1,"delay_ms":15000})"));
    clock_ = std::make_unique<FakeWallClock>(job_);
    job_.StartScheduler({{"src_type", Q("local")},
                         {"src_prefix", Q(job_.dir().path("src/"))},
                         {"key_file", Q(keyFile)},
                         {"worker_report_timeout", std::to_string(kTimeout)},
                         {"detect_timeout_intervals", "1"}},
                        clock_->Env());
    ASSERT_TRUE(job_.WaitServing()) << job_.Logs();
    // The library is in place and the scheduler's clock still shows the real time.
    ASSERT_LT(std::abs(SchedulerWallClock(job_) - RealWallClock()), 60) << job_.Logs();
  }

  // Waits until the worker of the status port has the task and is sending the object.
  void WaitMidTransfer(int port) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto status = WorkerStatus(port);
          if (!status || status->executors.empty() || !status->executors[0].current_task) return false;
          const metrics::TaskDoc& t = *status->executors[0].current_task;
          return t.key == "big" && t.metrics.read_source.after_read_offset > 0;
        },
        seconds(60)))
        << job_.Logs();
  }

  // Moves the scheduler's clock past the task's time-out and waits until the scheduler shows it.
  void PastTheTimeOut() {
    clock_->Set(seconds(2 * kTimeout));
    ASSERT_TRUE(WaitUntil([&] { return SchedulerWallClock(job_) - RealWallClock() > kTimeout; }, seconds(30)))
        << job_.Logs();
  }

  // Starts workers until one does the task that came back. A worker that asks before the
  // scheduler's next time-out pass is told that every task is out and waits two minutes before
  // it asks again; it is killed and another one started.
  void AnotherWorkerDoesTheTask() {
    for (int tries = 0;; ++tries) {
      BackgroundProcess& w = job_.StartWorker(OneExecutor());
      const int port = job_.webPorts().back();
      bool told = false;
      ASSERT_TRUE(WaitUntil(
          [&] {
            if (job_.LatestIndex() >= 1 || !w.Running()) return true;
            if (w.Log().find("all tasks have been assign") == std::string::npos) return false;
            auto status = WorkerStatus(port);
            told = status && !status->executors.empty() && status->executors[0].tasks_count == 0;
            return told;
          },
          seconds(120)))
          << job_.Logs();
      if (!told) break;
      ASSERT_LT(tries, 20) << "the task never came back\n" << job_.Logs();
      job_.Kill(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(job_.WaitFinished(1)) << job_.Logs();
  }

  // The object is stored whole, the task has one result line and the job is complete.
  void ExpectDoneOnce() {
    auto stored = job_.standin().Object("bucket", "big");
    EXPECT_TRUE(stored == data_) << "stored: " << (stored ? std::to_string(stored->size()) + " bytes" : "nothing");
    EXPECT_EQ(ResultLinesOf(job_, "big"), 1) << job_.Logs();
    auto [code, body] = job_.Progress();
    model::CombineSortedProgress p;
    ASSERT_EQ(code, 200) << body;
    ASSERT_EQ(base::json::DecodeLenient(body, p), nullptr) << body;
    EXPECT_EQ(p.latest_index, 1) << body;
    EXPECT_EQ(p.done_percent, "100.00") << body;
    ASSERT_EQ(p.progresses.size(), 1u) << body;
    EXPECT_EQ(p.progresses[0].statuses, (model::StatusCounts{{model::SuccessStatus, 1}})) << body;
  }

  Job job_;
  std::string data_;
  std::unique_ptr<FakeWallClock> clock_;
};

TEST_F(WorkerKill, TaskOfAKilledWorkerComesBackThroughTheTimeOutAndIsDoneOnce) {
  BackgroundProcess& first = job_.StartWorker(OneExecutor());
  ASSERT_NO_FATAL_FAILURE(WaitMidTransfer(job_.webPorts().back()));
  job_.Kill(first);
  EXPECT_EQ(job_.standin().Object("bucket", "big"), std::nullopt);
  EXPECT_EQ(job_.LatestIndex(), 0);

  ASSERT_NO_FATAL_FAILURE(PastTheTimeOut());
  ASSERT_NO_FATAL_FAILURE(AnotherWorkerDoesTheTask());
  ASSERT_NO_FATAL_FAILURE(ExpectDoneOnce());
  // The killed upload stored nothing, also once its hold ended.
  ASSERT_TRUE(WaitUntil([&] { return PutsOf(job_).held.has_value(); }, seconds(60))) << job_.standin().Log();
  Puts puts = PutsOf(job_);
  EXPECT_NE(puts.held, 200) << job_.standin().Log();
  EXPECT_EQ(puts.stored, 1) << job_.standin().Log();
}

// The first worker is only frozen: it finishes the task after the second did, and its late
// result changes nothing.
TEST_F(WorkerKill, LateResultOfTheFirstWorkerIsDropped) {
  BackgroundProcess& first = job_.StartWorker(OneExecutor());
  ASSERT_NO_FATAL_FAILURE(WaitMidTransfer(job_.webPorts().back()));
  const pid_t pid = first.pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGSTOP);
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{pid};

  ASSERT_NO_FATAL_FAILURE(PastTheTimeOut());
  ASSERT_NO_FATAL_FAILURE(AnotherWorkerDoesTheTask());
  ASSERT_NO_FATAL_FAILURE(ExpectDoneOnce());

  // The first worker goes on: its upload ends (or fails and is sent again), it reports the
  // result, and its executor asks for a next task.
  const int firstPort = job_.webPorts().front();
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(first.WaitForLog("all tasks have been assign")) << job_.Logs();
  EXPECT_EQ(first.Log().find("work report err"), std::string::npos) << first.Log();
  auto status = WorkerStatus(firstPort);
  ASSERT_TRUE(status && !status->executors.empty()) << job_.Logs();
  EXPECT_EQ(status->executors[0].task_result["code_200"], 1u) << job_.Logs();
  // Three seconds later (three passes of the loop that writes results), nothing has changed.
  std::this_thread::sleep_for(seconds(3));
  ASSERT_NO_FATAL_FAILURE(ExpectDoneOnce());
}

}  // namespace
}  // namespace vamu::e2e
