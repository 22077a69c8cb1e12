// Upload hosts that a task brings from the scheduler and that are not URLs: the executor, with
// the real transfer behind it, fails that task (400, not retried), reports it and goes on with
// the next task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vamuimport/source/source_test_util.h"
#include "vamuimport/worker/fakes.h"
#include "vamuimport/worker/upload.h"

namespace vamu::worker {
namespace {

using RoundEnd = Worker::RoundEnd;

TEST(Executor, UploadHostsThatAreNotUrlsFailTheirTaskAndTheNextTaskRuns) {
  source::testing::TempDir dir;
  const std::string file = dir.Write("src/f", "0123456789");
  model::Config c;
  c.scheduler_addr = "http://127.0.0.1:1";
  c.src.src_type = "local";
  c.src.src_prefix = dir.path("src/");
  testing::StepClock clock;
  auto scheduler = std::make_shared<testing::FakeScheduler>();
  Options o;
  o.scheduler = scheduler;
  o.transfer = NewUploadTransfer({});
  o.clock = &clock;
  o.metrics = metrics::NewMetricsWithIPs({}, clock);
  auto worker = NewWorker(std::move(c), std::move(o));
  Executor ex = worker->NewExecutor(0);

  struct Case {
    std::string upHosts, error;
  };
  const std::vector<Case> cases = {
      {"http://up host.example", R"(up hosts: invalid host "http://up host.example": invalid character " " in host name)"},
      {"up.example:port", R"(up hosts: invalid host "http://up.example:port": invalid port ":port" after host)"},
      {"[::1", R"(up hosts: invalid host "http://[::1": missing ']' in host)"},
      {"http://127.0.0.1:1,http://user:pw@up.example:x",
       R"(up hosts: invalid host "http://up.example:x": invalid port ":x" after host)"},
      {" , ", "no up host for region : z0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    model::TaskInfo t = testing::Task(static_cast<int64_t>(i + 1));
    t.result.local_path = file;
    t.result.size = 10;
    t.dst_bucket_region = "z0";
    t.dst_up_hosts = cases[i].upHosts;
    scheduler->Push(t);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& want = cases[i];
    Worker::Round r = worker->ExecuteOnce({}, ex);
    EXPECT_EQ(r.end, RoundEnd::kReported) << want.upHosts;
    auto posts = scheduler->Posts();
    ASSERT_EQ(posts.size(), i + 1) << want.upHosts;
    const std::string index = std::to_string(i + 1);
    ASSERT_EQ(posts[i].count(index), 1u) << want.upHosts;
    const model::TaskInfo& got = posts[i].at(index);
    EXPECT_EQ(got.status, model::FailedStatus) << want.upHosts;
    EXPECT_EQ(got.status_code, 400) << want.upHosts;
    EXPECT_EQ(got.result.error, want.error);
  }
  EXPECT_TRUE(clock.TakeSleeps().empty()) << "400 is not tried again";
  EXPECT_EQ(worker->ExecuteOnce({}, ex).end, RoundEnd::kAcquireFailed);  // every task was taken
  EXPECT_EQ(worker->doingTasks().size(), 0u);
}

}  // namespace
}  // namespace vamu::worker
