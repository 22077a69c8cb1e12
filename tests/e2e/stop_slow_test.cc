// The orderly stop of the real program on SIGTERM: a job stopped before its loops have written
// anything keeps every finished task and is not done again when started anew; a worker alone
// stops in the middle of its transfers and reports only what it finished; a job whose transfers
// are held past the stop's allowance still ends well and writes its record; every report that a
// stopping scheduler answers is recorded; a stop that waits ends after its allowance, or at once
// on a second signal; a SIGINT inherited as ignored stays ignored.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  EXPECT_NE(log.find("Scheduler : stopped: every task reported finished is recorded; the next run resumes after "
                     "task 20 and does again the 0 tasks handed out after it (0 finished, 0 not finished)"),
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
  // It takes the reports of its two tasks still out for a while, and nothing comes.
  EXPECT_NE(scheduler.Log().find("the reports of the 2 tasks still out are taken for up to 10s"), std::string::npos)
      << scheduler.Log();
  EXPECT_NE(scheduler.Log().find("Scheduler : stopped: every task reported finished is recorded; the next run "
                                 "resumes after task 0 and does again the 2 tasks handed out after it (0 finished, "
                                 "2 not finished)"),
            std::string::npos)
      << scheduler.Log();
}

// A scheduler and a worker alone of one executor whose uploads take two seconds each; the
// scheduler is frozen (SIGSTOP) once the worker's transfer has ended, so that the worker waits
// for the answer to its report. False (the test fails) when that cannot be arranged.
bool WorkerWaitingForItsReport(Job& job, SchedulerAndWorker& started) {
  BackgroundProcess &scheduler = started.scheduler, &worker = started.worker;
  const int port = job.webPorts().back();
  // Frozen while the worker is in the middle of a transfer; once that ends, its report waits
  // for an answer. (Tried again in the rare case the transfer ended in between.)
  for (int tries = 0; tries < 3; ++tries) {
    if (!WaitUntil([&] { return Busy(port) == 1 || !worker.Running(); }, seconds(60))) return false;
    ::kill(scheduler.pid(), SIGSTOP);
    const size_t uploaded = Count(worker.Log(), "succeeded to upload index");
    if (WaitUntil([&] { return Count(worker.Log(), "succeeded to upload index") > uploaded; }, seconds(6))) return true;
    ::kill(scheduler.pid(), SIGCONT);
  }
  return false;
}

// A worker whose report hangs at a scheduler that does not answer waits for it after a SIGTERM;
// a second SIGTERM ends it at once with status 143.
TEST(Stop, ASecondSignalEndsAStopThatWaits) {
  Job job;
  SchedulerAndWorker started = StartWithHeldUploads(job, 50, 1, 2000);
  BackgroundProcess &scheduler = started.scheduler, &worker = started.worker;
  ASSERT_TRUE(WorkerWaitingForItsReport(job, started)) << job.Logs();

  ::kill(worker.pid(), SIGTERM);
  ASSERT_TRUE(worker.WaitForLog("received SIGTERM: stopping", seconds(10))) << job.Logs();
  EXPECT_EQ(worker.Wait(seconds(1)), -2) << job.Logs();  // still waiting for the report
  ::kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.Wait(seconds(3)), 128 + SIGTERM) << job.Logs();
  EXPECT_NE(worker.Log().find("received SIGTERM while stopping: exiting at once"), std::string::npos)
      << worker.Log();
  ::kill(scheduler.pid(), SIGCONT);
}

// Without a second signal, the stop gives up on that report after its allowance of 10 s and the
// process ends well, its executor still waiting.
TEST(Stop, AStopThatWaitsEndsAfterItsAllowance) {
  Job job;
  SchedulerAndWorker started = StartWithHeldUploads(job, 50, 1, 2000);
  BackgroundProcess &scheduler = started.scheduler, &worker = started.worker;
  ASSERT_TRUE(WorkerWaitingForItsReport(job, started)) << job.Logs();

  ::kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.Wait(seconds(30)), 0) << job.Logs();
  const std::string log = worker.Log();
  EXPECT_NE(log.find("worker : not every executor ended within 10s of the stop"), std::string::npos) << log;
  EXPECT_NE(log.find("vamuimport stopped"), std::string::npos) << log;
  ::kill(scheduler.pid(), SIGCONT);
}

// The lines of the "200-" result files of the work directory as task numbers; -1 for a line
// without one.
std::vector<int64_t> SuccessIndexes(const Job& job) {
  std::vector<int64_t> out;
  for (const std::string& line : SuccessLines(job)) {
    if (line.empty()) continue;
    model::TaskInfo t;
    out.push_back(base::json::DecodeLenient(line, t) ? -1 : t.result.index);
  }
  return out;
}

// One job (both roles in one process, 20 executors) whose transfers are held at the deleted-key
// query for 12 s, stopped 2 s after they began: the stop's allowance of 10 s for the executors
// ends just as the held queries would answer. The problems met, empty when none.
std::string StopWithQueriesHeld(Job& job) {
  constexpr int kFiles = 25, kQuick = 5, kExecutors = 20;
  for (int i = 0; i < kFiles; ++i) job.dir().Write("src/f" + std::to_string(i), "data " + std::to_string(i));
  // The first queries answer at once, so a few tasks finish; every later one is held.
  if (!job.standin().AddFault(R"({"route":"query","count":)" + std::to_string(kQuick) + R"(,"delay_ms":1})") ||
      !job.standin().AddFault(R"({"route":"query","count":1000,"delay_ms":12000})"))
    return "fault rules refused";
  BackgroundProcess& both = job.StartBothListening({{"src_type", Q("local")},
                                                   {"src_prefix", Q(job.dir().path("src/"))},
                                                   {"src_objects_count", std::to_string(kFiles)},
                                                   {"worker_goroutine_num", std::to_string(kExecutors)},
                                                   {"del_query_hosts", "[" + Q(job.standin().ports().query) + "]"},
                                                   {"debug_level", "1"},
                                                   // Only the stop writes this run's record.
                                                   {"persist_processed_intervals", "600"},
                                                   {"dump_progress_intervals", "1800"}});
  const int port = job.webPorts().back();
  if (!WaitUntil([&] { return (StoredPuts(job) == kQuick && Busy(port) == kExecutors) || !both.Running(); },
                 seconds(90)) ||
      !both.Running()) {
    const std::string log = both.Running() ? both.Log() : "status " + std::to_string(both.Wait(seconds(5))) + "\n" + both.Log();
    return "the job did not reach its held transfers (" + std::to_string(StoredPuts(job)) + " uploads, " +
           std::to_string(Busy(port)) + " busy); log:\n" + (log.size() > 4000 ? "..." + log.substr(log.size() - 4000) : log);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1900));
  ::kill(both.pid(), SIGTERM);
  const int status = both.Wait(seconds(60));
  const std::string log = both.Log();
  std::string problems;
  if (status != 0) problems += "exit status " + std::to_string(status) + "; ";
  if (log.find("worker : stopped") == std::string::npos || log.find("not every executor ended") != std::string::npos)
    problems += "the executors did not end with the stop; ";
  if (log.find("Scheduler : stopped: every task reported finished is recorded; the next run resumes after task ") ==
      std::string::npos)
    problems += "no record line; ";
  std::vector<int64_t> lines = SuccessIndexes(job);
  if (lines.size() != static_cast<size_t>(kQuick) || StoredPuts(job) != kQuick)
    problems += std::to_string(lines.size()) + " result lines for " + std::to_string(StoredPuts(job)) + " uploads; ";
  if (!problems.empty()) problems += "log:\n" + (log.size() > 4000 ? "..." + log.substr(log.size() - 4000) : log);
  return problems;
}

// 20 such jobs, five at a time: every one ends with status 0 and its record written, its
// executors ended by the stop.
TEST(Stop, TransfersHeldPastTheAllowanceNeitherCrashNorLoseTheRecord) {
  constexpr int kRuns = 20, kAtOnce = 5;
  std::vector<std::string> problems(kRuns);
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<std::jthread> runs;
    for (int i = first; i < first + kAtOnce; ++i) {
      runs.emplace_back([&problems, i] {
        Job job;
        problems[i] = StopWithQueriesHeld(job);
      });
    }
  }
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(problems[i], "") << "run " << i;
}

// 16 clients hold 150 tasks each and report them as fast as they can while the scheduler gets
// a SIGTERM; each keeps its last task and then sends heartbeats for it until it is refused.
// Every report answered 200 is in the result files, the stop refuses reports once its drain is
// over, and its log line counts what the next run does again.
TEST(Stop, EveryReportAnsweredThroughASigtermIsRecorded) {
  Job job;
  constexpr int kClients = 16, kEach = 150;
  BackgroundProcess& scheduler = job.StartScheduler(LocalKeyFileSource(job, kClients * kEach));
  ASSERT_TRUE(job.WaitServing()) << job.Logs();
  const std::map<std::string, std::string> auth{{"Authorization", std::string("Bearer ") + Job::kToken}};
  const std::string addr = job.schedulerAddr();

  std::vector<std::vector<model::TaskInfo>> held(kClients);
  {
    std::vector<std::jthread> acquirers;
    for (int c = 0; c < kClients; ++c) {
      acquirers.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          auto [code, body] = Call("GET", addr + "/acquire", auth);
          model::TaskInfo t;
          if (code != 200 || base::json::DecodeLenient(body, t)) return;
          held[c].push_back(t.WithoutKeys());
        }
      });
    }
  }
  for (int c = 0; c < kClients; ++c) ASSERT_EQ(held[c].size(), static_cast<size_t>(kEach)) << job.Logs();

  std::atomic<int> answered{0};
  std::vector<std::vector<int64_t>> recorded(kClients);  // finished reports answered 200
  std::vector<int> ended(kClients, -1);  // how each client's heartbeats ended
  {
    std::vector<std::jthread> reporters;
    for (int c = 0; c < kClients; ++c) {
      reporters.emplace_back([&, c] {
        auto post = [&](const model::TaskInfo& t) {
          return Call("POST", addr + "/report", auth,
                      "{" + Q(std::to_string(t.result.index)) + ":" + base::json::Encode(t) + "}");
        };
        for (int i = 0; i + 1 < kEach; ++i) {
          model::TaskInfo done = held[c][i];
          done.status = model::SuccessStatus;
          done.status_code = 200;
          auto [code, body] = post(done);
          if (code == 200) {
            recorded[c].push_back(done.result.index);
            ++answered;
          }
        }
        const auto until = std::chrono::steady_clock::now() + seconds(40);
        while (std::chrono::steady_clock::now() < until) {
          auto [code, body] = post(held[c].back());  // a heartbeat: status 0
          if (code != 200) {
            ended[c] = code;
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    while (answered < 300 && scheduler.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(scheduler.pid(), SIGTERM);
  }
  ASSERT_EQ(scheduler.Wait(seconds(30)), 0) << job.Logs();

  const std::vector<int64_t> lines = SuccessIndexes(job);
  const std::set<int64_t> inFiles(lines.begin(), lines.end());
  EXPECT_EQ(inFiles.size(), lines.size()) << "a task written twice";
  size_t finished = 0, missing = 0;
  for (int c = 0; c < kClients; ++c) {
    finished += recorded[c].size();
    for (int64_t index : recorded[c]) missing += inFiles.count(index) == 0;
  }
  EXPECT_EQ(missing, 0u) << "of " << finished << " reports answered 200";
  EXPECT_EQ(inFiles.size(), finished);
  // After the drain a report gets 503, or finds the process gone: which one a client sees
  // depends on when its next heartbeat falls, so either is right here (the 503 itself is
  // checked where the stop is driven directly).
  for (int c = 0; c < kClients; ++c) EXPECT_TRUE(ended[c] == 503 || ended[c] == 0) << "client " << c << ": " << ended[c];

  // The line counts the tasks after the resume point: finished ones there, and those still out.
  const std::string log = scheduler.Log();
  const size_t at = log.find("Scheduler : stopped: every task reported finished is recorded; the next run resumes "
                             "after task ");
  ASSERT_NE(at, std::string::npos) << log;
  long long resume = -1, again = -1, finishedAfter = -1, notFinished = -1;
  ASSERT_EQ(std::sscanf(log.c_str() + at,
                        "Scheduler : stopped: every task reported finished is recorded; the next run resumes after "
                        "task %lld and does again the %lld tasks handed out after it (%lld finished, %lld not "
                        "finished)",
                        &resume, &again, &finishedAfter, &notFinished),
            4)
      << log.substr(at);
  EXPECT_EQ(resume + finishedAfter, static_cast<long long>(finished));
  EXPECT_EQ(notFinished, static_cast<long long>(kClients * kEach - finished));
  EXPECT_EQ(again, finishedAfter + notFinished);
}

// Started as a background job of a shell without job control, with SIGINT (and here SIGTERM
// too) ignored: the SIGINT is ignored, and the SIGTERM after it stops the process in order
// (were the SIGINT taken, the SIGTERM would be a second signal and end it at once with 143).
TEST(Stop, AnInheritedIgnoredSigintStaysIgnored) {
  Job job;
  struct sigaction ign {}, oldInt{}, oldTerm{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGINT, &ign, &oldInt);
  ::sigaction(SIGTERM, &ign, &oldTerm);
  BackgroundProcess& scheduler = job.StartScheduler(LocalKeyFileSource(job, 3));
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ASSERT_TRUE(job.WaitServing()) << job.Logs();

  ::kill(scheduler.pid(), SIGINT);
  ::kill(scheduler.pid(), SIGTERM);
  EXPECT_EQ(scheduler.Wait(seconds(30)), 0) << job.Logs();
  const std::string log = scheduler.Log();
  EXPECT_EQ(log.find("received SIGINT"), std::string::npos) << log;
  EXPECT_NE(log.find("received SIGTERM: stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("vamuimport stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace vamu::e2e
