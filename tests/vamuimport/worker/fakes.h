// Fakes of the worker's seams: a scheduler that hands out scripted tasks and records reports, a
// transfer that answers scripted status codes, and a clock whose sleeps return at once after
// recording their length (and moving its time on), so the loops run without sleeping.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "rpc/rpc/errors.h"
#include "vamuimport/worker/worker.h"

namespace vamu::worker::testing {

using namespace std::chrono_literals;

class StepClock : public base::Clock {
 public:
  Wall::time_point Now() override {
    std::lock_guard g(mu_);
    return Wall::time_point{} + std::chrono::hours(24 * 365 * 56) +
           std::chrono::duration_cast<Wall::duration>(steady_.time_since_epoch());
  }
  Steady::time_point SteadyNow() override {
    std::lock_guard g(mu_);
    return steady_;
  }
  bool Sleep(const base::Context& ctx, Steady::duration d) override {
    std::lock_guard g(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    steady_ += d;
    return !ctx.Done();
  }
  void Advance(Steady::duration d) {
    std::lock_guard g(mu_);
    steady_ += d;
  }
  std::vector<std::chrono::seconds> TakeSleeps() {
    std::lock_guard g(mu_);
    return std::exchange(sleeps_, {});
  }

 private:
  std::mutex mu_;
  Steady::time_point steady_{std::chrono::hours(1)};
  std::vector<std::chrono::seconds> sleeps_;
};

// A task as the scheduler hands it out, with keys.
inline model::TaskInfo Task(int64_t index) {
  model::TaskInfo t;
  t.result.index = index;
  t.result.key = "key-" + std::to_string(index);
  t.result.size = 10 * index;
  t.result.download_url = "http://src.example/" + t.result.key + "?sign=secret&token=tok";
  t.dst_access_key = "AK";
  t.dst_secret_key = "SK";
  t.dst_bucket = "bkt";
  t.last_report_time = 123;
  return t;
}

class FakeScheduler : public SchedulerClient {
 public:
  // Each acquire takes the next scripted answer; when none is left: 400 "all tasks have been
  // assign".
  void Push(model::TaskInfo t) {
    std::lock_guard g(mu_);
    answers_.push_back({std::move(t), nullptr});
  }
  void PushError(base::Error e) {
    std::lock_guard g(mu_);
    answers_.push_back({{}, std::move(e)});
  }
  // The next post fails with e.
  void FailNextPost(base::Error e) {
    std::lock_guard g(mu_);
    postErr_ = std::move(e);
  }

  base::Result<model::TaskInfo> Acquire(const xlog::LoggerPtr&) override {
    std::lock_guard g(mu_);
    if (answers_.empty()) return base::Error(rpc::NewError(400, "all tasks have been assign"));
    auto a = std::move(answers_.front());
    answers_.pop_front();
    if (a.err) return a.err;
    return a.task;
  }
  base::Error PostReports(const xlog::LoggerPtr&, const Reports& r) override {
    std::lock_guard g(mu_);
    posts_.push_back(r);
    return std::exchange(postErr_, nullptr);
  }
  std::vector<Reports> Posts() {
    std::lock_guard g(mu_);
    return posts_;
  }

 private:
  struct Answer {
    model::TaskInfo task;
    base::Error err;
  };
  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<Reports> posts_;
  base::Error postErr_;
};

// Answers the scripted codes of a task's key in turn (the last one repeats); 200 when none.
class FakeTransfer : public Transfer {
 public:
  void Script(const std::string& key, std::vector<int> codes) {
    std::lock_guard g(mu_);
    codes_[key] = std::deque<int>(codes.begin(), codes.end());
  }
  // Every outcome for the key is passed through edit before it is returned.
  void Edit(const std::string& key, std::function<void(model::TaskInfo&)> edit) {
    std::lock_guard g(mu_);
    edits_[key] = std::move(edit);
  }
  model::TaskInfo Upload(const xlog::LoggerPtr&, metrics::TaskMetrics&, const model::TaskInfo& task) override {
    std::lock_guard g(mu_);
    seen_.push_back(task);
    int code = 200;
    auto it = codes_.find(task.result.key);
    if (it != codes_.end() && !it->second.empty()) {
      code = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    model::TaskInfo out = task;
    out.status_code = code;
    out.status = code == 200 || code == 201 ? model::SuccessStatus : model::FailedStatus;
    if (code != 200) out.result.error = "failed with " + std::to_string(code);
    if (auto e = edits_.find(task.result.key); e != edits_.end()) e->second(out);
    return out;
  }
  std::vector<model::TaskInfo> Seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<int>> codes_;
  std::map<std::string, std::function<void(model::TaskInfo&)>> edits_;
  std::vector<model::TaskInfo> seen_;
};

// A worker on the fakes, with the given configuration (worker defaults applied).
struct Harness {
  explicit Harness(model::Config c = {}) {
    c.scheduler_addr = "http://127.0.0.1:1";
    Options o;
    o.scheduler = scheduler;
    o.transfer = [this](const Resources&) { return transfer; };
    o.clock = &clock;
    o.metrics = metrics::NewMetricsWithIPs({}, clock);
    worker = NewWorker(std::move(c), std::move(o));
  }
  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
  std::shared_ptr<FakeTransfer> transfer = std::make_shared<FakeTransfer>();
  StepClock clock;
  std::unique_ptr<Worker> worker;
};

}  // namespace vamu::worker::testing
