// Upload hosts that a task brings from the scheduler and that no call can reach (not URLs, no
// host, a second scheme): the executor, with the real transfer behind it, fails that task (400,
// not tried, nothing dialled), reports it and goes on with the next task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "foundation/log/log.h"
#include "vamuimport/source/source_test_util.h"
#include "vamuimport/worker/fakes.h"
#include "vamuimport/worker/upload.h"

namespace vamu::worker {
namespace {

using RoundEnd = Worker::RoundEnd;

TEST(Executor, UploadHostsThatNoCallCanReachFailTheirTaskAndTheNextTaskRuns) {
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
  std::vector<Case> cases = {
      {"http://up host.example", R"(up hosts: invalid host "http://up host.example": invalid character " " in host name)"},
      {"up.example:port", R"(up hosts: invalid host "http://up.example:port": invalid port ":port" after host)"},
      {"[::1", R"(up hosts: invalid host "http://[::1": missing ']' in host)"},
      {"http://127.0.0.1:1,http://user:pw@up.example:x",
       R"(up hosts: invalid host "http://up.example:x": invalid port ":x" after host)"},
      {" , ", "no up host for region : z0"},
      // URLs that no call can reach: without a host, or with a second scheme in front of theirs.
      {"http://", R"(up hosts: invalid host "http://": not an http or https URL with a host)"},
      {"https://:443", R"(up hosts: invalid host "https://:443": not an http or https URL with a host)"},
      {"ftp://x", R"(up hosts: invalid host "http://ftp://x": a second scheme after the first)"},
      {"HTTP://127.0.0.1:1", R"(up hosts: invalid host "http://HTTP://127.0.0.1:1": a second scheme after the first)"},
  };
  // Hosts of 100,000 characters: their tasks fail the same way, and no log line carries them
  // whole.
  const std::string longName(100000, 'u');
  cases.push_back({"ftp://" + longName, R"(up hosts: invalid host "http://ftp://uuu)"});
  cases.push_back({"http://" + longName, R"(up hosts: invalid host "http://uuu)"});
  source::testing::LogCapture logs;
  log::SetOutputLevel(log::Ldebug);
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
    const std::string name = want.upHosts.substr(0, 60);
    Worker::Round r = worker->ExecuteOnce({}, ex);
    EXPECT_EQ(r.end, RoundEnd::kReported) << name;
    auto posts = scheduler->Posts();
    ASSERT_EQ(posts.size(), i + 1) << name;
    const std::string index = std::to_string(i + 1);
    ASSERT_EQ(posts[i].count(index), 1u) << name;
    const model::TaskInfo& got = posts[i].at(index);
    EXPECT_EQ(got.status, model::FailedStatus) << name;
    EXPECT_EQ(got.status_code, 400) << name;
    if (want.upHosts.size() > longName.size()) {
      EXPECT_EQ(got.result.error.rfind(want.error, 0), 0u) << got.result.error.substr(0, 100);
      EXPECT_LT(got.result.error.size(), 2 * base::kLogTextBytes);
    } else {
      EXPECT_EQ(got.result.error, want.error);
    }
  }
  log::SetOutputLevel(log::Linfo);
  const std::string text = logs.text();
  EXPECT_NE(text.find("use scheduler up hosts:ftp://uuu"), std::string::npos);
  EXPECT_NE(text.find("new uploader failed"), std::string::npos);
  EXPECT_EQ(text.find(std::string(10000, 'u')), std::string::npos) << "a log line with a whole host";
  EXPECT_TRUE(clock.TakeSleeps().empty()) << "400 is not tried again";
  EXPECT_EQ(worker->ExecuteOnce({}, ex).end, RoundEnd::kAcquireFailed);  // every task was taken
  EXPECT_EQ(worker->doingTasks().size(), 0u);
}

}  // namespace
}  // namespace vamu::worker
