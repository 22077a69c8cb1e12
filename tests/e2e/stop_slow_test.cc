// The orderly stop of the real program on SIGTERM: a job stopped before its loops have written
// anything keeps every finished task and is not done again when started anew; a worker alone
// stops in the middle of its transfers and reports only what it finished; a second signal ends a
// stop that waits.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "vamuimport/metrics/document.h"
#include "vamuimport/model/progress_recorder.h"

namespace vamu::e2e {
namespace {

using std::chrono::seconds;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The uploads the stand-in has stored (answered 200).
int StoredPuts(Job& job) {
  auto log = base::json::Parse(job.standin().Log());
  if (log.err) return -1;
  int n = 0;
  for (const auto& e : log.value.items) {
    const auto* route = e.Find("route");
    const auto* status = e.Find("status");
    if (route && route->s == "put" && status && (status->u == 200 || status->i == 200)) ++n;
  }
  return n;
}

// The lines of the work directory's result files of code 200, without temporaries.
std::vector<std::string> SuccessLines(const Job& job) {
  std::vector<std::string> lines;
  for (const auto& [name, text] : job.WorkFiles()) {
    if (!name.starts_with("200-") || name.ends_with(".tmp")) continue;
    for (size_t pos = 0, end; pos < text.size(); pos = end + 1) {
      end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(pos, end - pos));
    }
  }
  return lines;
}

// The latest_index of the progress file in the work directory; -1 when there is none.
int64_t ProgressFileIndex(Job& job) {
  for (const auto& [name, text] : job.WorkFiles()) {
    if (!name.starts_with("progresses-") || name.ends_with(".tmp")) continue;
    auto p = model::ReadProgressFile(job.dir().path("work/" + name));
    return p.err ? -1 : p.value.latest_index;
  }
  return -1;
}

// The worker's status document from its status port.
std::optional<metrics::WorkerDoc> WorkerStatus(int webPort) {
  auto [code, body] = Call("GET", "http://127.0.0.1:" + std::to_string(webPort) + "/api/v1/workerInfo");
  metrics::WorkerDoc doc;
  if (code != 200 || base::json::DecodeLenient(body, doc)) return std::nullopt;
  return doc;
}

// Executors of the worker that hold a task.
size_t Busy(int webPort) {
  auto status = WorkerStatus(webPort);
  size_t n = 0;
  if (status)
    for (const auto& e : status->executors) n += e.current_task.has_value();
  return n;
}

// A key file of n small local files "f<i>" under src/, for a scheduler that workers of other
// processes serve.
Members LocalKeyFileSource(Job& job, int n) {
  std::string keys;
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string data = "the bytes of " + name;
    keys += "{\"key\":" + Q(name) + ",\"local_path\":" + Q(job.dir().Write("src/" + name, data)) +
            ",\"size\":" + std::to_string(data.size()) + "}\n";
  }
  return {{"src_type", Q("local")},
          {"src_prefix", Q(job.dir().path("src/"))},
          {"key_file", Q(job.dir().Write("keys.jsonl", keys))}};
}

// A scheduler over n small files and a worker alone of the given executors (its status port
// is job.webPorts().back()), every upload held at the stand-in for delayMs first.
struct SchedulerAndWorker {
  BackgroundProcess& scheduler;
  BackgroundProcess& worker;
};
SchedulerAndWorker StartWithHeldUploads(Job& job, int files, int executors, int delayMs) {
  EXPECT_TRUE(job.standin().AddFault(R"({"route":"put","count":1000,"delay_ms":)" + std::to_string(delayMs) + "}"));
  BackgroundProcess& scheduler = job.StartScheduler(LocalKeyFileSource(job, files));
  EXPECT_TRUE(job.WaitServing()) << job.Logs();
  return {scheduler, job.StartWorker({{"worker_goroutine_num", std::to_string(executors)},
                                      {"src_type", Q("local")},
                                      {"src_prefix", Q(job.dir().path("src/"))}})};
}

TEST(Stop, AJobStoppedBeforeItsFirstRecordIsNotDoneAgain) {
  Job job;
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i)
    job.dir().Write("src/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "data " + std::to_string(i));
  // Loops that would write nothing for minutes: only the stop records this run.
  const Members conf{{"src_type", Q("local")},
                     {"src_prefix", Q(job.dir().path("src/"))},
                     {"src_objects_count", std::to_string(kFiles)},
                     {"persist_processed_intervals", "600"},
                     {"dump_progress_intervals", "1800"}};
  BackgroundProcess& first = job.StartBoth(conf);
  // Each of the four executors asks again after its last report and hears that every task is out.
  const std::string allOut = "all tasks have been assign. will try acquire after";
  ASSERT_TRUE(WaitUntil([&] { return Count(first.Log(), allOut) >= 4 || !first.Running(); }, seconds(120)))
      << job.Logs();
  ASSERT_TRUE(first.Running()) << job.Logs();
  EXPECT_EQ(StoredPuts(job), kFiles);
  EXPECT_TRUE(SuccessLines(job).empty());
  EXPECT_EQ(ProgressFileIndex(job), -1);

  ::kill(first.pid(), SIGTERM);
  ASSERT_EQ(first.Wait(seconds(30)), 0) << job.Logs();
  const std::string log = first.Log();
  EXPECT_NE(log.find("received SIGTERM: stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("Scheduler : stopped: every task reported finished is recorded; 0 tasks handed out"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("vamuimport stopped"), std::string::npos) << log;
  // One success line per object, and the progress file resumes after the last one.
  std::set<std::string> lines;
  for (const std::string& line : SuccessLines(job)) EXPECT_TRUE(lines.insert(line).second) << line;
  EXPECT_EQ(lines.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(ProgressFileIndex(job), kFiles);

  // Started again: nothing is listed, uploaded or written again.
  const size_t seen = log.size();
  BackgroundProcess& second = job.StartBoth(conf);
  ASSERT_TRUE(WaitUntil([&] { return Count(second.Log().substr(seen), allOut) >= 4 || !second.Running(); },
                        seconds(120)))
      << job.Logs();
  EXPECT_EQ(StoredPuts(job), kFiles);
  EXPECT_EQ(SuccessLines(job).size(), static_cast<size_t>(kFiles));
  ::kill(second.pid(), SIGTERM);
  ASSERT_EQ(second.Wait(seconds(30)), 0) << job.Logs();
  EXPECT_EQ(ProgressFileIndex(job), kFiles);
  EXPECT_EQ(SuccessLines(job).size(), static_cast<size_t>(kFiles));
}

TEST(Stop, AWorkerAloneStopsInTheMiddleOfItsTransfers) {
  Job job;
  // Every upload is held for a minute: the worker is stopped holding its tasks.
  SchedulerAndWorker started = StartWithHeldUploads(job, 6, 2, 60000);
  BackgroundProcess &scheduler = started.scheduler, &worker = started.worker;
  const int port = job.webPorts().back();
  ASSERT_TRUE(WaitUntil([&] { return Busy(port) == 2 || !worker.Running(); }, seconds(60))) << job.Logs();

  ::kill(worker.pid(), SIGTERM);
  // Well before the held uploads would end, and before a stop's wait for its executors runs out.
  ASSERT_EQ(worker.Wait(seconds(8)), 0) << job.Logs();
  const std::string log = worker.Log();
  EXPECT_NE(log.find("received SIGTERM: stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("worker : stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("work report err"), std::string::npos) << log;
  EXPECT_EQ(log.find("[FATAL]"), std::string::npos) << log;
  // The cut transfers were not reported: the scheduler has recorded nothing (it writes every
  // second).
  std::this_thread::sleep_for(seconds(3));
  auto [code, body] = job.Progress();
  ASSERT_EQ(code, 200) << body;
  model::CombineSortedProgress progress;
  ASSERT_EQ(base::json::DecodeLenient(body, progress), nullptr) << body;
  EXPECT_TRUE(progress.progresses.empty()) << body;
  EXPECT_TRUE(SuccessLines(job).empty());

  // The scheduler alone stops too.
  ::kill(scheduler.pid(), SIGTERM);
  ASSERT_EQ(scheduler.Wait(seconds(30)), 0) << job.Logs();
  EXPECT_NE(scheduler.Log().find("Scheduler : stopped: every task reported finished is recorded; 2 tasks handed out"),
            std::string::npos)
      << scheduler.Log();
}

// A worker whose report hangs at a scheduler that does not answer (stopped with SIGSTOP) waits
// for it after a SIGTERM; a second SIGTERM ends it at once with status 143.
TEST(Stop, ASecondSignalEndsAStopThatWaits) {
  Job job;
  // Uploads take two seconds each, so the worker is nearly always in the middle of one.
  SchedulerAndWorker started = StartWithHeldUploads(job, 50, 1, 2000);
  BackgroundProcess &scheduler = started.scheduler, &worker = started.worker;
  const int port = job.webPorts().back();

  // The scheduler is frozen while the worker is in the middle of a transfer; once that ends, its
  // report waits for an answer. (Tried again in the rare case the transfer ended in between.)
  bool waitingForReport = false;
  for (int tries = 0; tries < 3 && !waitingForReport; ++tries) {
    ASSERT_TRUE(WaitUntil([&] { return Busy(port) == 1 || !worker.Running(); }, seconds(60))) << job.Logs();
    ::kill(scheduler.pid(), SIGSTOP);
    const size_t uploaded = Count(worker.Log(), "succeeded to upload index");
    waitingForReport =
        WaitUntil([&] { return Count(worker.Log(), "succeeded to upload index") > uploaded; }, seconds(6));
    if (!waitingForReport) ::kill(scheduler.pid(), SIGCONT);
  }
  ASSERT_TRUE(waitingForReport) << job.Logs();

  ::kill(worker.pid(), SIGTERM);
  ASSERT_TRUE(worker.WaitForLog("received SIGTERM: stopping", seconds(10))) << job.Logs();
  EXPECT_EQ(worker.Wait(seconds(1)), -2) << job.Logs();  // still waiting for the report
  ::kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.Wait(seconds(3)), 128 + SIGTERM) << job.Logs();
  EXPECT_NE(worker.Log().find("received SIGTERM while stopping: exiting at once"), std::string::npos)
      << worker.Log();
  ::kill(scheduler.pid(), SIGCONT);
}

}  // namespace
}  // namespace vamu::e2e
