/*
 * Drives single rounds of a worker's executor against a fake scheduler, a scripted transfer and a
 * clock that records sleeps. A round acquires a task, tries the transfer, updates the metrics and
 * reports the outcome; ExecuteOnce returns how it ended. The tests queue tasks and result codes
 * first, then compare the round's end with the posts, the sleeps, the attempts, the log and the
 * tasks still in progress. The last test runs the whole worker and expects the process to exit.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "foundation/log_capture.h"
#include "vamuimport/scheduler/report_body.h"
#include "vamuimport/worker/fakes.h"

namespace vamu::worker {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Task;
using RoundEnd = Worker::RoundEnd;
using Secs = std::vector<std::chrono::seconds>;

// A failed acquire ends the round after one sleep, with no transfer and no report. The code alone
// does not decide the wait: of the two 400 errors only the one saying that all tasks are handed
// out waits 120 seconds, the other waits 5 like the rest.
TEST(Executor, AcquireFailuresWaitBeforeTheNextAsk) {
  struct Case {
    const char* name;
    base::Error err;
    std::chrono::seconds wait;
  };
  const Case cases[] = {
      {"all handed out", rpc::NewError(400, "all tasks have been assign"), 120s},
      {"other 400", rpc::NewError(400, "bad request"), 5s},
      {"request ended", rpc::NewError(499, "request is abnormal end"), 5s},
      {"no answer", base::NewError("http: timeout awaiting response headers"), 5s},
      {"scheduler stopping", rpc::NewError(503, "scheduler is stopping"), 5s},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case keeps sleeps, posts and failure counts from carrying over.
    Harness h;
    Executor ex = h.worker->NewExecutor(0);
    h.scheduler->PushError(c.err);
    vamu::testing::LogCapture cap;
    Worker::Round r = h.worker->ExecuteOnce({}, ex);
    EXPECT_EQ(r.end, RoundEnd::kAcquireFailed) << c.name;
    EXPECT_EQ(h.clock.TakeSleeps(), Secs{c.wait}) << c.name;
    EXPECT_TRUE(h.transfer->Seen().empty()) << c.name;
    EXPECT_TRUE(h.scheduler->Posts().empty()) << c.name;
    std::lock_guard g(cap.w.mu);
    if (c.wait == 120s) {
      EXPECT_NE(cap.w.s.find("all tasks have been assign. will try acquire after 2m0s"), std::string::npos);
    } else {
      EXPECT_NE(cap.w.s.find("worker failed to acquire task, will try acquire after 5s. err: "), std::string::npos);
    }
  }
}

TEST(Executor, AttemptsRetryWithGrowingSleepsAndReportTheLastResult) {
  struct Case {
    std::vector<int> codes;
    Secs sleeps;
    int reported;
    size_t attempts;
  };
  // At most three attempts are made, and a retryable failure of attempt n is followed by a sleep
  // of n seconds. The last one sleeps too: three times 701 gives 1, 2 and 3 seconds before 701 is
  // reported.
  const Case cases[] = {
      {{701, 701, 200}, {1s, 2s}, 200, 3},
      {{701, 701, 701}, {1s, 2s, 3s}, 701, 3},
      {{599, 200}, {1s}, 200, 2},
      {{700}, {}, 700, 1},  // not retried
      {{614}, {}, 614, 1},
      {{201}, {}, 201, 1},
  };
  for (const auto& c : cases) {
    Harness h;
    Executor ex = h.worker->NewExecutor(0);
    h.scheduler->Push(Task(7));
    h.transfer->Script("key-7", c.codes);
    Worker::Round r = h.worker->ExecuteOnce({}, ex);
    const std::string name =
        "first code " + std::to_string(c.codes[0]) + ", " + std::to_string(c.codes.size()) + " codes";
    EXPECT_EQ(r.end, RoundEnd::kReported) << name;
    EXPECT_EQ(h.clock.TakeSleeps(), c.sleeps) << name;
    // Every attempt starts from the task as acquired.
    auto seen = h.transfer->Seen();
    ASSERT_EQ(seen.size(), c.attempts) << name;
    for (const auto& t : seen) {
      // A code left over from the attempt before would show here as 701 or 599.
      EXPECT_EQ(t.status_code, 0);
      EXPECT_EQ(t.dst_secret_key, "SK");
    }
    auto posts = h.scheduler->Posts();
    ASSERT_EQ(posts.size(), 1u) << name;
    ASSERT_EQ(posts[0].count("7"), 1u) << name;
    EXPECT_EQ(posts[0].at("7").status_code, c.reported) << name;
    EXPECT_EQ(h.worker->doingTasks().size(), 0u);
    metrics::ExecutorDoc d = ex.metrics->Snapshot();
    EXPECT_EQ(d.tasks_count, 1u);
    // The metrics count a task once, under its final code: 701, 701, 200 adds one "code_200" and
    // nothing for the failed attempts.
    EXPECT_EQ(d.task_result, (std::map<std::string, uint64_t>{{"code_" + std::to_string(c.reported), 1}}));
    EXPECT_FALSE(d.current_task.has_value());
  }
}

TEST(Executor, ReportBodyCarriesTheOutcomeWithoutKeys) {
  Harness h;
  Executor ex = h.worker->NewExecutor(0);
  h.scheduler->Push(Task(12));
  h.worker->ExecuteOnce({}, ex);
  auto posts = h.scheduler->Posts();
  ASSERT_EQ(posts.size(), 1u);
  const std::string body = base::json::Encode(posts[0]);
  // The body is an object keyed by the task's index as a string.
  EXPECT_EQ(body.rfind(R"({"12":{)", 0), 0u) << body;
  EXPECT_NE(body.find(R"("dst_access_key":"","dst_secret_key":"")"), std::string::npos) << body;
  // The transfer needs the secret key and sees it as "SK", so the key has to be blanked between
  // the transfer and the report.
  EXPECT_EQ(body.find("SK"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("status":2,"status_code":200)"), std::string::npos) << body;
}

// Every entry the worker sends is one "/report" takes: a task acquired with fields a report may
// not carry fails at once, without a transfer (the heartbeat never sends it); an outcome with
// such fields (filled in from a peer's reply) fails. Either failure names the fault and is
// reported in a form the scheduler takes.
TEST(Executor, EntriesAReportWouldRefuseBecomeFailuresItTakes) {
  struct Case {
    const char* name;
    std::function<void(model::TaskInfo&)> acquired;  // the task as handed out
    std::vector<int> codes;                          // the transfer's codes
    std::function<void(model::TaskInfo&)> outcome;   // the transfer's outcome
    size_t attempts;
    std::string error;
  };
  // The attempts tell the two kinds apart: a task that is unfit when acquired makes none, while a
  // bad outcome is found only after the transfer, one attempt for a 200 and three for 1234, which
  // is retried like other failures.
  const Case cases[] = {
      {"overlong server_hash", [](model::TaskInfo&) {}, {200},
       [](model::TaskInfo& t) { t.result.server_hash = std::string(1400, 'h'); }, 1,
       "its report would be refused: server_hash longer than 1024 bytes"},
      {"status code of four digits", [](model::TaskInfo&) {}, {1234}, [](model::TaskInfo&) {}, 3,
       "its report would be refused: status code 1234 is not of three digits; the outcome: failed with 1234"},
      {"acquired with an overlong hash", [](model::TaskInfo& t) { t.result.hash = std::string(2000, 'h'); }, {200},
       [](model::TaskInfo&) {}, 0, "its report would be refused: hash longer than 1024 bytes"},
      {"acquired larger than a report body",
       [](model::TaskInfo& t) { t.result.download_url = std::string(model::MaxReportBodyBytes, 'u'); }, {200},
       [](model::TaskInfo&) {}, 0, "its report would be refused: its report entry takes "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Executor ex = h.worker->NewExecutor(0);
    model::TaskInfo task = Task(7);
    // A valid field is set in every case, to show below that replacing the outcome by a failure
    // does not wipe the fields that keep the rules.
    task.result.md5 = "0123456789abcdef0123456789abcdef";
    c.acquired(task);
    h.scheduler->Push(task);
    h.transfer->Script("key-7", c.codes);
    h.transfer->Edit("key-7", c.outcome);
    EXPECT_EQ(h.worker->ExecuteOnce({}, ex).end, RoundEnd::kReported);
    EXPECT_EQ(h.transfer->Seen().size(), c.attempts);
    EXPECT_EQ(h.worker->doingTasks().size(), 0u);

    auto posts = h.scheduler->Posts();
    ASSERT_EQ(posts.size(), 1u);
    const model::TaskInfo& reported = posts[0].at("7");
    EXPECT_EQ(reported.status, model::FailedStatus);
    EXPECT_EQ(reported.status_code, model::InvalidArgs);
    // Only the beginning is compared, because some messages go on with details such as the size of
    // the entry.
    EXPECT_EQ(reported.result.error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(reported.result.md5, task.result.md5);  // an outcome field that keeps the rules stays
    EXPECT_EQ(ex.metrics->Snapshot().task_result, (std::map<std::string, uint64_t>{{"code_400", 1}}));
    scheduler::ReportBody body;
    // Runs the encoded report through the scheduler's own decoder, so the worker's check and the
    // scheduler's rules cannot drift apart unnoticed.
    EXPECT_EQ(scheduler::DecodeJsonBody(base::json::Encode(posts[0]), body), nullptr);
    EXPECT_EQ(body.tasks.count("7"), 1u);
  }
}

// Log lines show a key or URL of any length cut (a line of its first bytes and its length).
TEST(Executor, LogLinesCutHugeKeys) {
  Harness h;
  Executor ex = h.worker->NewExecutor(0);
  model::TaskInfo task = Task(7);
  // The key is 1 << 20 = 1048576 bytes long, the number the shortened log line must show.
  task.result.key = std::string(1 << 20, 'k');
  h.scheduler->Push(task);
  // The first code has to be a failure, since the line about a failed upload is the one that shows
  // the key.
  h.transfer->Script(task.result.key, {701, 200});
  vamu::testing::LogCapture cap;
  EXPECT_EQ(h.worker->ExecuteOnce({}, ex).end, RoundEnd::kReported);
  std::lock_guard g(cap.w.mu);
  EXPECT_NE(cap.w.s.find("failed to upload index: 7, key: kkk"), std::string::npos) << cap.w.s.substr(0, 300);
  EXPECT_NE(cap.w.s.find("...(1048576 bytes)"), std::string::npos);
  // The limit of 8192 bytes covers the whole log of the round, so not one line may hold the full
  // key.
  EXPECT_LT(cap.w.s.size(), size_t{8} << 10);
}

TEST(Executor, ARunningTaskShowsOnTheStatusPageWithoutItsUrlToken) {
  Harness h;
  Executor ex = h.worker->NewExecutor(4);
  h.scheduler->Push(Task(3));
  // Takes the snapshot from inside Upload, because the current task is set only while a transfer
  // is running and is gone again when the round ends.
  struct Peek : Transfer {
    // Not owned: it points at the test's executor, which is declared earlier and so outlives this
    // object.
    Executor* ex;
    std::optional<metrics::ExecutorDoc> doc;
    model::TaskInfo Upload(const xlog::LoggerPtr&, metrics::TaskMetrics&, const model::TaskInfo& t) override {
      doc = ex->metrics->Snapshot();
      model::TaskInfo out = t;
      out.status_code = 200;
      return out;
    }
  };
  auto peek = std::make_shared<Peek>();
  peek->ex = &ex;
  model::Config c;
  c.scheduler_addr = "http://127.0.0.1:1";
  testing::StepClock clock;
  // This second worker shares the harness's scheduler but uses the peeking transfer; the executor
  // made by the first worker is handed to it for the round.
  auto w = NewWorker(
      c, Options{h.scheduler, [&](const Resources&) { return peek; }, &clock, metrics::NewMetricsWithIPs({}, clock)});
  w->ExecuteOnce({}, ex);
  ASSERT_TRUE(peek->doc.has_value());
  ASSERT_TRUE(peek->doc->current_task.has_value());
  EXPECT_EQ(peek->doc->current_task->key, "key-3");
  // The page shows the address without a query part, which is where a private URL carries its
  // signature.
  EXPECT_EQ(peek->doc->current_task->uri, "http://src.example/key-3");
  EXPECT_EQ(peek->doc->current_task->file_size, 30);
  EXPECT_EQ(peek->doc->executor_id, 4u);
  EXPECT_EQ(ex.xl->ReqId(), "5");
}

// With a limit of 2, the third retryable failure in a row is fatal, whichever executor has it. The
// counts go 1 (701), 2 (599), reset (614), 1, reset (201), 1, 2, and the eighth task makes 3. A
// code that is not retried resets the count even when it is itself a failure, as 614 is.
TEST(Executor, RetryableFailuresInARowOverAllExecutorsEndTheProcess) {
  model::Config c;
  c.max_fail_count = 2;
  Harness h(c);
  Executor a = h.worker->NewExecutor(0);
  Executor b = h.worker->NewExecutor(1);
  // Queues one task with its result code and runs one round, so each call stands for one task in
  // the count, however many attempts it takes.
  auto run = [&](Executor& ex, int64_t index, int code) {
    h.scheduler->Push(Task(index));
    h.transfer->Script("key-" + std::to_string(index), {code});
    return h.worker->ExecuteOnce({}, ex);
  };
  EXPECT_EQ(run(a, 1, 701).end, RoundEnd::kReported);
  EXPECT_EQ(run(b, 2, 599).end, RoundEnd::kReported);
  EXPECT_EQ(run(a, 3, 614).end, RoundEnd::kReported);  // resets the count
  EXPECT_EQ(run(b, 4, 701).end, RoundEnd::kReported);
  EXPECT_EQ(run(a, 5, 201).end, RoundEnd::kReported);  // resets the count
  EXPECT_EQ(run(b, 6, 701).end, RoundEnd::kReported);
  EXPECT_EQ(run(a, 7, 701).end, RoundEnd::kReported);
  Worker::Round third = run(b, 8, 701);
  EXPECT_EQ(third.end, RoundEnd::kFatal);
  EXPECT_EQ(third.fatalText, "too many task failed");
  // The task that ended it is neither reported nor taken out of the tasks in progress.
  EXPECT_EQ(h.scheduler->Posts().size(), 7u);
  EXPECT_EQ(h.worker->doingTasks().size(), 1u);
}

// Such a status stops the round after a single attempt and before the post, so the scheduler never
// hears of the task from this worker; the fatal text carries the index, key, code and error
// instead.
TEST(Executor, AFatalStatusEndsTheProcessBeforeTheReport) {
  for (int code : {403, 419, 631}) {
    Harness h;
    Executor ex = h.worker->NewExecutor(0);
    h.scheduler->Push(Task(9));
    h.transfer->Script("key-9", {code});
    Worker::Round r = h.worker->ExecuteOnce({}, ex);
    EXPECT_EQ(r.end, RoundEnd::kFatal) << code;
    EXPECT_EQ(r.fatalText, "upload task fatal error, task index:9, key:key-9, status code:" + std::to_string(code) +
                               " error:failed with " + std::to_string(code));
    EXPECT_TRUE(h.scheduler->Posts().empty()) << code;
    EXPECT_EQ(h.transfer->Seen().size(), 1u) << code;  // not retried
    // The metrics are recorded first.
    EXPECT_EQ(ex.metrics->Snapshot().task_result.count("code_" + std::to_string(code)), 1u);
  }
}

TEST(Executor, AFailedReportIsLoggedAndDropped) {
  Harness h;
  Executor ex = h.worker->NewExecutor(0);
  h.scheduler->Push(Task(1));
  h.scheduler->FailNextPost(base::NewError("connection refused"));
  vamu::testing::LogCapture cap;
  // The round still ends as reported, so a scheduler that cannot be reached does not stop the
  // worker.
  EXPECT_EQ(h.worker->ExecuteOnce({}, ex).end, RoundEnd::kReported);
  // The fake records the post although it answers with an error; a count of one shows that the
  // report is not sent again.
  EXPECT_EQ(h.scheduler->Posts().size(), 1u);
  std::lock_guard g(cap.w.mu);
  EXPECT_NE(cap.w.s.find("work report err: connection refused"), std::string::npos) << cap.w.s;
}

// A stop during a transfer: a failure (which may be the stop's own doing) is neither reported
// nor fatal nor waited on; a success is reported, on a context the stop has not ended.
TEST(Executor, AStopDuringATransferReportsOnlyASuccess) {
  struct StoppedTransfer : Transfer {
    base::CancelFunc stop;
    int code = 200;
    model::TaskInfo Upload(const xlog::LoggerPtr&, metrics::TaskMetrics&, const model::TaskInfo& task) override {
      // Cancels the round's context before the outcome is returned, so the worker always judges
      // the result with the stop already in effect.
      stop();
      model::TaskInfo out = task;
      out.status_code = code;
      out.status = code == 200 ? model::SuccessStatus : model::FailedStatus;
      return out;
    }
  };
  // Notes whether the context carried by the report's logger is still live, then passes the report
  // on to the fake so that Posts() goes on working.
  struct Scheduler : testing::FakeScheduler {
    base::Error PostReports(const xlog::LoggerPtr& xl, const Reports& r) override {
      reportCtxLive = !xl->Context().Done();
      return FakeScheduler::PostReports(xl, r);
    }
    std::atomic<bool> reportCtxLive{false};
  };
  // Without a stop these codes would take four different ways: 200 is reported, 701 is retried
  // after a sleep, 700 is reported as a failure and 631 is fatal. After a stop the last three all
  // end as kStopped.
  for (int code : {200, 701, 700, 631}) {
    auto [ctx, stop] = base::WithCancel(base::Context());
    auto transfer = std::make_shared<StoppedTransfer>();
    transfer->stop = stop;
    transfer->code = code;
    auto scheduler = std::make_shared<Scheduler>();
    testing::StepClock clock;
    model::Config c;
    c.scheduler_addr = "http://127.0.0.1:1";
    Options o;
    o.scheduler = scheduler;
    o.transfer = [transfer](const Resources&) { return transfer; };
    o.clock = &clock;
    o.metrics = metrics::NewMetricsWithIPs({}, clock);
    auto w = NewWorker(std::move(c), std::move(o));
    Executor ex = w->NewExecutor(0);
    scheduler->Push(Task(5));

    Worker::Round r = w->ExecuteOnce(ctx, ex);
    EXPECT_TRUE(clock.TakeSleeps().empty()) << code;
    // Stopped or reported, the task leaves the tasks in progress, unlike one that ends the
    // process.
    EXPECT_EQ(w->doingTasks().size(), 0u) << code;
    EXPECT_FALSE(ex.metrics->Snapshot().current_task.has_value()) << code;
    if (code == 200) {
      EXPECT_EQ(r.end, RoundEnd::kReported);
      ASSERT_EQ(scheduler->Posts().size(), 1u);
      EXPECT_EQ(scheduler->Posts()[0].at("5").status_code, 200);
      // The report must not travel on the cancelled context, or a finished transfer would go
      // unreported.
      EXPECT_TRUE(scheduler->reportCtxLive);
    } else {
      EXPECT_EQ(r.end, RoundEnd::kStopped) << code;
      EXPECT_TRUE(scheduler->Posts().empty()) << code;
    }
  }
}

// Checks that Run turns the fatal end of a round into exit code 1 with the round's text on stderr.
// The harness is built inside the expected-exit block, so the worker and its threads exist only in
// the child process.
TEST(ExecutorDeathTest, AFatalStatusEndsTheRunningWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        model::Config c;
        c.worker_goroutine_num = 1;
        Harness h(c);
        h.scheduler->Push(Task(4));
        h.transfer->Script("key-4", {631});
        h.worker->Run();
      },
      ::testing::ExitedWithCode(1), "upload task fatal error, task index:4, key:key-4, status code:631");
}

}  // namespace
}  // namespace vamu::worker
