#include <gtest/gtest.h>

#include "base/json.h"
#include "foundation/log_capture.h"
#include "vamuimport/worker/fakes.h"

namespace vamu::worker {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Task;

std::vector<size_t> Sizes(const std::vector<Reports>& posts) {
  std::vector<size_t> s;
  for (const auto& r : posts) s.push_back(r.size());
  return s;
}

TEST(Heartbeat, DueTasksGoOutInReportsOfAtMostOneHundred) {
  model::Config c;
  c.worker_report_intervals = 60;
  Harness h(c);
  ASSERT_EQ(h.worker->reportInterval(), 60s);
  DoingTasks& doing = h.worker->doingTasks();
  const auto t0 = h.clock.SteadyNow();
  for (int64_t i = 1; i <= 250; ++i) doing.Add(Task(i), t0);
  h.clock.Advance(60s);
  doing.Add(Task(251), h.clock.SteadyNow() - 59s);  // not yet one interval out

  EXPECT_EQ(h.worker->ReportOnce(xlog::NewDummy()), 3u);
  auto posts = h.scheduler->Posts();
  EXPECT_EQ(Sizes(posts), (std::vector<size_t>{100, 100, 50}));
  std::set<std::string> members;
  for (const auto& r : posts) {
    for (const auto& [index, task] : r) {
      members.insert(index);
      EXPECT_EQ(index, std::to_string(task.result.index));
      EXPECT_EQ(task.status, 0);
      EXPECT_TRUE(task.dst_access_key.empty() && task.dst_secret_key.empty());
      EXPECT_EQ(task.result.key, "key-" + index);  // otherwise as acquired
    }
  }
  EXPECT_EQ(members.size(), 250u);
  EXPECT_EQ(members.count("251"), 0u);

  // A task stays in every pass until it leaves; the young one joins once it is due.
  h.clock.Advance(1s);
  doing.Remove(1);
  EXPECT_EQ(h.worker->ReportOnce(xlog::NewDummy()), 3u);
  posts = h.scheduler->Posts();
  ASSERT_EQ(posts.size(), 6u);
  EXPECT_EQ(posts[3].size() + posts[4].size() + posts[5].size(), 250u);
  EXPECT_EQ(posts[3].count("1"), 0u);
  EXPECT_EQ(posts[5].count("251"), 1u);
}

// Large tasks go out in as many reports as keep each body within the scheduler's limit.
TEST(Heartbeat, ReportsOfLargeTasksStayBelowTheBodyLimit) {
  model::Config c;
  c.worker_report_intervals = 1;
  Harness h(c);
  DoingTasks& doing = h.worker->doingTasks();
  for (int64_t i = 1; i <= 10; ++i) {
    model::TaskInfo t = Task(i);
    t.result.key = std::string(600 << 10, '<');  // each "<" written as "\u003c": about 3.6 MB
    t.result.download_url = "http://src.example/" + t.result.key;
    doing.Add(t, h.clock.SteadyNow());
  }
  h.clock.Advance(1s);
  EXPECT_EQ(h.worker->ReportOnce(xlog::NewDummy()), 5u);
  size_t members = 0;
  for (const Reports& r : h.scheduler->Posts()) {
    members += r.size();
    EXPECT_LE(base::json::Encode(r).size(), static_cast<size_t>(model::MaxReportBodyBytes));
  }
  EXPECT_EQ(members, 10u);
}

TEST(Heartbeat, DueNessIgnoresTheSchedulersClock) {
  Harness h;  // interval 1200 s
  DoingTasks& doing = h.worker->doingTasks();
  model::TaskInfo future = Task(1), past = Task(2);
  future.last_report_time = std::numeric_limits<int64_t>::max();  // a scheduler clock far ahead
  past.last_report_time = 1;                                      // or far behind
  doing.Add(future, h.clock.SteadyNow());
  doing.Add(past, h.clock.SteadyNow());
  EXPECT_EQ(h.worker->ReportOnce(xlog::NewDummy()), 0u);
  h.clock.Advance(1200s);
  EXPECT_EQ(h.worker->ReportOnce(xlog::NewDummy()), 1u);
  EXPECT_EQ(h.scheduler->Posts().at(0).size(), 2u);
}

TEST(Heartbeat, AFailedPostIsLoggedAndTheNextGoesOut) {
  model::Config c;
  c.worker_report_intervals = 1;
  Harness h(c);
  DoingTasks& doing = h.worker->doingTasks();
  for (int64_t i = 1; i <= 150; ++i) doing.Add(Task(i), h.clock.SteadyNow());
  h.clock.Advance(1s);
  h.scheduler->FailNextPost(base::NewError("connection refused"));
  vamu::testing::LogCapture cap;
  EXPECT_EQ(h.worker->ReportOnce(xlog::NewDummy()), 2u);
  EXPECT_EQ(h.scheduler->Posts().size(), 2u);
  std::lock_guard g(cap.w.mu);
  EXPECT_NE(cap.w.s.find("worker report err connection refused"), std::string::npos) << cap.w.s;
}

TEST(Heartbeat, TheLoopPassesAtOnceThenOncePerInterval) {
  model::Config c;
  c.worker_report_intervals = 30;
  Harness h(c);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Stop the loop from inside its third post.
  struct Stopper : testing::FakeScheduler {
    base::CancelFunc stop;
    int posts = 0;
    base::Error PostReports(const xlog::LoggerPtr& xl, const Reports& r) override {
      if (++posts == 3) stop();
      return testing::FakeScheduler::PostReports(xl, r);
    }
  };
  auto sched = std::make_shared<Stopper>();
  sched->stop = cancel;
  Options o{sched, [&](const Resources&) { return h.transfer; }, &h.clock, metrics::NewMetricsWithIPs({}, h.clock)};
  auto w = NewWorker(c, std::move(o));
  w->doingTasks().Add(Task(1), h.clock.SteadyNow() - 30s);
  h.clock.TakeSleeps();
  w->Report(ctx);
  EXPECT_EQ(sched->posts, 3);
  EXPECT_EQ(h.clock.TakeSleeps(), (std::vector<std::chrono::seconds>{30s, 30s, 30s}));
}

}  // namespace
}  // namespace vamu::worker
