// The worker role: NewWorker completes the worker's configuration and builds what its transfers
// share; Run starts the heartbeat and worker_goroutine_num executors. Each executor asks the
// scheduler for a task, transfers it with up to three attempts, ends the process on a fatal
// status or on too many retryable failures in a row (over all executors), and reports the
// result. The heartbeat renews at the scheduler the tasks still in progress.
//
// The scheduler client, the transfer and the clock are seams (Options), so the loops run on
// fakes in tests; sleeps go through the clock and end when the loop's context ends.
//
// Thread safety: Run, RunUntil and the loops may run on many threads at once; the fail count and
// the tasks in progress are guarded, and no thread holds two of those locks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "foundation/xlog/xlog.h"
#include "vamuimport/metrics/metrics.h"
#include "vamuimport/model/config.h"
#include "vamuimport/worker/doing_tasks.h"
#include "vamuimport/worker/scheduler_client.h"
#include "vamuimport/worker/transfer.h"

namespace vamu::worker {

inline constexpr std::chrono::seconds AllDoneWait{120};
inline constexpr std::chrono::seconds AcquireFailWait{5};
inline constexpr int MaxAttempts = 3;

struct Options {
  // Null: New(scheduler_addr).
  std::shared_ptr<SchedulerClient> scheduler;
  // Required: the transfer of one task.
  TransferFactory transfer;
  // Null: the real clock.
  base::Clock* clock = nullptr;
  // Null: NewMetrics().
  std::shared_ptr<metrics::Metrics> metrics;
};

// One executor loop's own state.
struct Executor {
  uint32_t id = 0;     // 0-based
  xlog::LoggerPtr xl;  // request id: id + 1 in decimal
  std::shared_ptr<metrics::ExecutorMetrics> metrics;
};

class Worker {
 public:
  // Use NewWorker.
  Worker(Resources res, Options opts);

  // Starts the metrics, the heartbeat and the executors; never returns.
  void Run();
  // As Run, until ctx ends: then no task is acquired any more, waits end, and running transfers
  // are cut short and not reported (their tasks come back from the scheduler after its time-out);
  // a transfer that succeeded is still reported. Returns once every loop has ended.
  void RunUntil(const base::Context& ctx);

  // The heartbeat loop: a pass at once, then one every worker_report_intervals seconds.
  void Report(const base::Context& ctx);
  // One heartbeat pass: posts the due tasks in reports of at most 100; returns the reports sent.
  size_t ReportOnce(const xlog::LoggerPtr& xl);

  // Makes executor n: its metrics started and added to the worker's, its logger.
  Executor NewExecutor(uint32_t n);
  // The executor loop until ctx ends; a fatal outcome ends the process (not one met while
  // stopping, which may be the stop's own doing).
  void Execute(const base::Context& ctx, Executor& ex);

  // How one round of an executor ended.
  enum class RoundEnd {
    kReported,       // the task's result was reported (or its report failed and was logged)
    kAcquireFailed,  // no task; the wait after it is over
    kStopped,        // ctx ended during a wait or cut a transfer short; nothing reported
    kFatal,          // the process must end with fatalText
  };
  struct Round {
    RoundEnd end = RoundEnd::kStopped;
    std::string fatalText;
    xlog::LoggerPtr xl;  // the acquire's request logger
  };
  // One round: acquire, attempts, bookkeeping, report.
  Round ExecuteOnce(const base::Context& ctx, Executor& ex);

  const Resources& resources() const { return res_; }
  DoingTasks& doingTasks() { return doing_; }
  std::chrono::steady_clock::duration reportInterval() const { return reportInterval_; }

 private:
  // Counts a final result: reset on a no-retry code, else raised; true when it now exceeds
  // max_fail_count.
  bool countResult(const model::TaskInfo& result);

  Resources res_;
  std::shared_ptr<SchedulerClient> scheduler_;
  std::shared_ptr<Transfer> transfer_;
  base::Clock& clock_;
  std::chrono::steady_clock::duration reportInterval_;
  DoingTasks doing_;
  std::mutex failMu_;
  int64_t failCount_ = 0;
};

// The retry rule of the load-balanced download client: another host is tried after a failed
// exchange or any status other than 200.
inline bool ioShouldRetry(int code, const base::Error& err) { return err != nullptr || code != 200; }

// Applies the worker defaults to config and builds the worker. Configuration faults end the
// process (a region whose upload hosts normalise to nothing: fatal; a part-cache directory that
// cannot be made: panic).
std::unique_ptr<Worker> NewWorker(model::Config config, Options opts);

}  // namespace vamu::worker
