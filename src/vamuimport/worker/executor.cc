// The executor loop of the worker.
#include <string>

#include "base/text.h"
#include "foundation/log/log.h"
#include "vamuimport/source/listing.h"
#include "vamuimport/worker/worker.h"

namespace vamu::worker {

namespace {

// What the status page shows as a task's source: its local path, else its download URL
// without the query and password that signed URLs carry.
std::string TaskUri(const model::TaskInfo& t) {
  if (!t.result.local_path.empty()) return t.result.local_path;
  return base::url::LoggableUrl(t.result.download_url);
}

}  // namespace

Executor Worker::NewExecutor(uint32_t n) {
  Executor ex{n, xlog::NewLogger(std::to_string(n + 1)), metrics::NewExecutorMetrics(n, clock_)};
  ex.metrics->Start();
  res_.metrics->AddExecutorMetrics(ex.metrics);
  return ex;
}

void Worker::Execute(const base::Context& ctx, Executor& ex) {
  for (;;) {
    Round r = ExecuteOnce(ctx, ex);
    if (r.end == RoundEnd::kFatal) r.xl->Fatal(r.fatalText);
    if (r.end == RoundEnd::kStopped) return;
  }
}

bool Worker::countResult(const model::TaskInfo& result) {
  std::lock_guard g(failMu_);
  if (!result.ShouldRetryCode()) {
    failCount_ = 0;
    return false;
  }
  ++failCount_;
  return failCount_ > res_.config.max_fail_count;
}

Worker::Round Worker::ExecuteOnce(const base::Context& ctx, Executor& ex) {
  ex.xl->Debug("acquire ...");
  Round round;
  round.xl = xlog::NewDummyWithCtx(ctx);
  const xlog::LoggerPtr& xl = round.xl;

  auto [task, err] = scheduler_->Acquire(xl);
  // Stopping: a task acquired all the same comes back from the scheduler after its time-out.
  if (ctx.Done()) {
    round.end = RoundEnd::kStopped;
    return round;
  }
  if (err) {
    std::chrono::seconds wait = AcquireFailWait;
    if (IsAllDone(err)) {
      wait = AllDoneWait;
      xl->Warnf("all tasks have been assign. will try acquire after {}", source::DurationText(wait));
    } else {
      xl->Errorf("worker failed to acquire task, will try acquire after {}. err: {}", source::DurationText(wait), err);
    }
    round.end = clock_.Sleep(ctx, wait) ? RoundEnd::kAcquireFailed : RoundEnd::kStopped;
    return round;
  }

  auto tm = metrics::NewTaskMetrics(task.result.key, TaskUri(task), task.result.size, clock_);
  tm->Start();
  ex.metrics->SetCurrentTaskMetrics(tm);
  ex.metrics->AddTaskCount(1);
  // The task goes into every heartbeat as it came: one that "/report" would refuse (and with it
  // the whole heartbeat) fails at once, without a transfer.
  const base::Error refused = CheckEntry(task);
  if (refused) {
    xl->Warnf("task index: {}, key: {} fails at once: {}", task.result.index, base::LogCut(task.result.key), refused);
  } else {
    doing_.Add(task, clock_.SteadyNow());
  }

  // Stopping: the task stays with the scheduler, which hands it out again after its time-out.
  auto stopped = [&, index = task.result.index] {
    ex.metrics->SetCurrentTaskMetrics(nullptr);
    doing_.Remove(index);
    round.end = RoundEnd::kStopped;
    return round;
  };
  model::TaskInfo result;
  for (int k = 1; !refused && k <= MaxAttempts; ++k) {
    result = transfer_->Upload(xl, *tm, task);
    // A transfer that the stop cut short has no outcome to report (its failure may be the cut
    // itself); one that succeeded all the same is reported.
    if (ctx.Done() && result.status != model::SuccessStatus) return stopped();
    if (!result.ShouldRetryCode()) break;
    const std::chrono::seconds wait(k);
    ex.xl->Warnf("failed to upload index: {}, key: {}, code: {} error: {}. will retry after sleep {}",
                 task.result.index, base::LogCut(task.result.key), result.status_code,
                 base::LogCut(result.result.error), source::DurationText(wait));
    if (!clock_.Sleep(ctx, wait)) return stopped();
  }

  if (refused) {
    result = RefusedEntry(task, refused);
  } else if (!result.IsFatalError()) {  // a fatal outcome is never reported
    // The outcome holds fields the worker filled in from its peers' replies: it is reported
    // only in a form that "/report" takes.
    if (base::Error err = CheckEntry(result)) {
      xl->Warnf("task index: {}, key: {} fails: {}", task.result.index, base::LogCut(task.result.key), err);
      result = RefusedEntry(result, err);
    }
  }
  tm->End();
  ex.metrics->AddTaskResult("code_" + std::to_string(result.status_code), 1);
  ex.metrics->SetCurrentTaskMetrics(nullptr);

  if (result.IsFatalError()) {
    round.end = RoundEnd::kFatal;
    round.fatalText = log::Format("upload task fatal error, task index:{}, key:{}, status code:{} error:{}",
                                  task.result.index, base::LogCut(task.result.key), result.status_code,
                                  base::LogCut(result.result.error));
    return round;
  }
  if (countResult(result)) {
    round.end = RoundEnd::kFatal;
    round.fatalText = "too many task failed";
    return round;
  }
  doing_.Remove(task.result.index);
  // The report is not cut short by a stop: the outcome of a finished transfer is worth keeping.
  if (base::Error rerr = scheduler_->Report(xl->WithContext(base::Context()), result)) {
    xl->Errorf("work report err: {}", rerr);
  }
  round.end = RoundEnd::kReported;
  return round;
}

}  // namespace vamu::worker
