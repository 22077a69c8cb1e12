// Helpers of the scheduler tests: a fake source that lists a fixed set of tasks, fakes of the
// platform's services, a fake clock and a temporary working directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "foundation/httputil/httputil.h"
#include "foundation/xlog/xlog.h"
#include "vamuimport/scheduler/scheduler.h"
#include "vamuimport/source/source_test_util.h"

namespace vamu::scheduler::testing {

// Lists `count` tasks (keys "k1", "k2", ...) after the resume point, then closes the queue unless
// told to keep it open. Download URLs carry a counter, so a second signing shows.
class FakeSource : public source::Source {
 public:
  explicit FakeSource(int64_t count) : count_(count) {}
  void CheckSource() override { checked = true; }
  std::string GetEigenvalue() override { return "fake-eig"; }
  std::string GetProgressFileName(std::string_view base) override { return std::string(base) + "-fake-eig"; }
  std::string GetSourceBucket() override { return "src-bucket"; }
  void UseListingHooks(source::ListingHooks h) override { hooks = std::move(h); }
  base::Result<int64_t> GetTaskCount() override { return count_; }
  void ListSource(int64_t latestOffset, int64_t latestIndex, std::string latestMarker, bool, base::Time,
                  std::shared_ptr<source::TaskQueue> queue) override {
    listedFrom = latestIndex;
    for (int64_t i = latestIndex + 1; i <= count_; ++i) {
      model::TaskInfo t;
      t.result.index = i;
      t.result.key = "k" + std::to_string(i);
      t.result.size = i * 10;
      queue->Push(t);
    }
    if (!keepOpen) queue->Close();
  }
  void MakeTaskDownloadUrl(model::TaskInfo* t) override {
    t->result.download_url = "http://src/" + t->result.src_key + "?sig=" + std::to_string(++signings);
  }

  bool keepOpen = false;
  bool checked = false;
  source::ListingHooks hooks;  // as the scheduler gave them
  int64_t listedFrom = -1;
  std::atomic<int> signings{0};

 private:
  int64_t count_;
};

// The platform as the tests want it: a bucket record, regions, and a stat answer.
struct FakePlatform {
  BucketRecord bucket{"dst", 1234567, "tv-east-1"};
  base::Error bucketErr;
  std::vector<BucketRegion> regions{BucketRegion{{{"http://up1", "http://up2"}, {"http://up-old"}},
                                                 {{"rs1.example"}, {"http://rs-old"}}}};
  base::Error regionsErr;
  int regionCalls = 0;
  // The stat answer; null: the key exists.
  std::function<base::Error(const base::Context&, const std::string& key)> stat =
      [](const base::Context&, const std::string&) { return base::Error(httputil::NewError(612, "no such file")); };
  std::vector<std::string> rsHosts;  // the hosts the resource client was built over

  Services Make(FakeSource** made, int64_t count, base::Clock* clock) {
    Services s;
    s.fetchBucket = [this](const model::Config&) -> base::Result<BucketRecord> {
      if (bucketErr) return bucketErr;
      return bucket;
    };
    s.bucketRegions = [this](const model::Config&, const std::string&) -> base::Result<std::vector<BucketRegion>> {
      ++regionCalls;
      if (regionsErr) return regionsErr;
      return regions;
    };
    s.newResourceClient = [this](const model::Config&, const std::vector<std::string>& hosts) -> StatFunc {
      rsHosts = hosts;
      return [this](const base::Context& ctx, const xlog::LoggerPtr&, const std::string&, const std::string& key) {
        return stat(ctx, key);
      };
    };
    s.newSource = [made, count](const model::Src&) {
      auto src = std::make_unique<FakeSource>(count);
      *made = src.get();
      return src;
    };
    s.clock = clock;
    return s;
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf.dst_bucket = "dst";
    conf.dst_access_key = "AK";
    conf.dst_secret_key = "SK";
    conf.work_dirs = {dir.path("")};
    conf.src.src_type = "http";
    conf.src.src_host = "src.host";
    conf.src.src_bucket = "sb";
    conf.mode = 1;
  }

  // A scheduler over a fake source of count tasks; Run is left to the test.
  std::unique_ptr<Scheduler> Make(int64_t count = 3) {
    auto [s, err] = NewScheduler(conf, platform.Make(&source, count, &clock));
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
    return std::move(s);
  }
  // A scheduler that runs, its loops parked after their first passes.
  std::unique_ptr<Scheduler> Started(int64_t count = 3) {
    auto s = Make(count);
    s->Run();
    AwaitLoopsParked();
    return s;
  }

  // Waits until the three loops of a started scheduler (time-outs, persist, dump) are parked on
  // the clock, every pass that came due over.
  void AwaitLoopsParked() { ASSERT_TRUE(source::testing::Eventually([&] { return clock.Sleepers() == 3; })); }
  // Moves the clock of a started scheduler and waits for the passes it made due: what the test
  // looks at next is not changed by a loop that runs late. Passes are never run by hand beside
  // the loops.
  void Advance(std::chrono::seconds d) {
    clock.Advance(d);
    AwaitLoopsParked();
  }

  // Lets the persist loop of a started scheduler write the processed set, and waits until the
  // pass has ended (every loop parked again).
  void Persist(Scheduler& s) {
    AwaitLoopsParked();
    Advance(std::chrono::seconds(conf.persist_processed_intervals ? conf.persist_processed_intervals : 6));
    ASSERT_TRUE(source::testing::Eventually([&] { return s.recorder().ProcessedCount() == 0; }));
  }

  static xlog::LoggerPtr Logger() { return xlog::NewDummy(); }
  static base::Result<model::TaskInfo> Acquire(Scheduler& s, std::string_view ua = "worker/1") {
    return s.getTask(Logger(), base::Context(), ua);
  }
  static model::TaskInfo Finished(const model::TaskInfo& t, int status = model::SuccessStatus, int code = 200) {
    model::TaskInfo r = t;
    r.status = status;
    r.status_code = code;
    r.result.md5 = "md5-" + std::to_string(t.result.index);
    return r;
  }
  int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count(); }

  source::testing::TempDir dir;
  base::FakeClock clock;
  FakePlatform platform;
  FakeSource* source = nullptr;
  model::Config conf;
};

}  // namespace vamu::scheduler::testing
