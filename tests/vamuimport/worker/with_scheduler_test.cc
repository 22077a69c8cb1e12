// The worker's executors against the scheduler's own routes on loopback: the wire forms of
// "/acquire" and "/report", the shared secret, and the answer that every task is handed out.
#include <gtest/gtest.h>

#include <thread>

#include "base/http/test_server.h"
#include "vamuimport/scheduler/routes.h"
#include "vamuimport/scheduler/scheduler_fixture.h"
#include "vamuimport/worker/fakes.h"

namespace vamu::worker {
namespace {

using namespace std::chrono_literals;

class WorkerWithScheduler : public scheduler::testing::SchedulerTest {};

TEST_F(WorkerWithScheduler, TasksGoOutAndComeBackWithTheSharedSecret) {
  auto s = Started(5);
  base::http::ServerConfig cfg;
  cfg.admit = scheduler::SchedulerAdmission("s3cret");
  base::http::testing::TestServer server(cfg);
  ASSERT_EQ(scheduler::RegisterRoutes(*server.mux, *s), nullptr);

  model::Config c;
  c.worker_goroutine_num = 2;
  c.scheduler_addr = server.base;
  c.scheduler_token = "s3cret";
  base::FakeClock workerClock;
  auto transfer = std::make_shared<testing::FakeTransfer>();
  transfer->Script("k3", {700});
  auto w = NewWorker(c, Options{nullptr, [&](const Resources&) { return transfer; }, &workerClock,
                                metrics::NewMetricsWithIPs({}, workerClock)});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread run([&, ctx = ctx] { w->RunUntil(ctx); });
  // Both executors end up told that every task is out (a 120 s wait), beside the heartbeat.
  for (int i = 0; i < 3000 && workerClock.Sleepers() != 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(workerClock.Sleepers(), 3);
  cancel();
  run.join();

  EXPECT_EQ(transfer->Seen().size(), 5u);
  for (const auto& t : transfer->Seen()) EXPECT_EQ(t.dst_secret_key, "SK");  // the worker got the keys
  EXPECT_EQ(s->HandedOutCount(), 0u);                                        // every result came back
  Persist(*s);
  auto progress = s->recorder().Snapshot();
  EXPECT_EQ(progress.latest_index, 5);
  EXPECT_EQ(progress.progresses.at(0).statuses,
            (model::StatusCounts{{model::SuccessStatus, 4}, {model::FailedStatus, 1}}));
}

}  // namespace
}  // namespace vamu::worker
