#include "vamuimport/metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace vamu::metrics {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

std::vector<std::string> Keys(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.members) keys.push_back(m.first);
  return keys;
}

Value Parse(const Metrics& m) {
  auto [text, err] = m.MarshalJSON();
  EXPECT_EQ(err, nullptr);
  auto [v, perr] = base::json::Parse(text);
  EXPECT_EQ(perr, nullptr) << text;
  return v;
}

// A source that takes 10 ms of the fake clock per read and yields up to 100 bytes.
class SlowSource : public base::Reader, public base::ReaderAt {
 public:
  SlowSource(base::FakeClock& c, int64_t size) : clock_(c), size_(size) {}
  base::IoResult Read(std::span<char> p) override {
    auto r = ReadAt(p, pos_);
    pos_ += static_cast<int64_t>(r.n);
    return r;
  }
  base::IoResult ReadAt(std::span<char> p, int64_t off) override {
    clock_.Advance(10ms);
    if (off >= size_) return {0, base::ErrEOF()};
    size_t n = std::min<int64_t>({static_cast<int64_t>(p.size()), 100, size_ - off});
    std::memset(p.data(), 'x', n);
    return {n, nullptr};
  }

 private:
  base::FakeClock& clock_;
  int64_t size_;
  int64_t pos_ = 0;
};

TEST(WorkerMetrics, DocumentMembersInOrderAtEveryLevel) {
  base::FakeClock clock;
  auto w = NewMetricsWithIPs({"10.0.0.7"}, clock);
  Value empty = Parse(*w);
  EXPECT_EQ(Keys(empty), (std::vector<std::string>{"start_time", "duration_ms", "ips", "pid", "executors"}));
  EXPECT_EQ(empty.Find("executors")->kind, Value::Kind::kArray);
  EXPECT_TRUE(empty.Find("executors")->items.empty());
  EXPECT_EQ(empty.Find("pid")->i, ::getpid());
  ASSERT_EQ(empty.Find("ips")->items.size(), 1u);
  EXPECT_EQ(empty.Find("ips")->items[0].s, "10.0.0.7");
  // Not started yet: the zero time.
  EXPECT_EQ(empty.Find("start_time")->s, "0001-01-01T00:00:00Z");

  w->Start();
  auto e = NewExecutorMetrics(0, clock);
  e->Start();
  w->AddExecutorMetrics(e);
  auto t = NewTaskMetrics("k", "/data/k", 5, clock);
  t->Start();
  e->SetCurrentTaskMetrics(t);

  Value doc = Parse(*w);
  ASSERT_EQ(doc.Find("executors")->items.size(), 1u);
  const Value& ex = doc.Find("executors")->items[0];
  EXPECT_EQ(Keys(ex), (std::vector<std::string>{"start_time", "duration_ms", "executor_id", "tasks_count",
                                                "current_task", "synchronized_bytes", "task_result"}));
  const Value& task = *ex.Find("current_task");
  EXPECT_EQ(Keys(task), (std::vector<std::string>{"start_time", "duration_ms", "key", "uri", "file_size", "metrics"}));
  EXPECT_EQ(task.Find("uri")->s, "/data/k");
  const Value& flow = *task.Find("metrics");
  EXPECT_EQ(Keys(flow), (std::vector<std::string>{"get_source", "read_source", "read_cache", "read_hash"}));
  EXPECT_EQ(Keys(*flow.Find("get_source")), (std::vector<std::string>{"start_time", "duration_ms"}));
  for (const char* r : {"read_source", "read_cache", "read_hash"}) {
    EXPECT_EQ(Keys(*flow.Find(r)),
              (std::vector<std::string>{"start_time", "duration_ms", "before_read_offset", "after_read_offset",
                                        "last_read_count", "last_read_duration_ms"}));
  }
  // The start time carries fractions of a second when there are any.
  EXPECT_NE(doc.Find("start_time")->s, "0001-01-01T00:00:00Z");
}

TEST(WorkerMetrics, ResultsAndSynchronizedBytesAcrossTasks) {
  base::FakeClock clock;
  auto e = NewExecutorMetrics(2, clock);
  e->Start();
  auto runTask = [&](int code, int64_t size) {
    auto t = NewTaskMetrics("k", "u", size, clock);
    t->Start();
    e->SetCurrentTaskMetrics(t);
    e->AddTaskCount(1);
    auto src = std::make_shared<SlowSource>(clock, size);
    auto r = t->SetHashReaderAt(src);
    std::vector<char> buf(100);
    int64_t off = 0;
    for (;;) {  // read to the end, as an upload does
      auto res = r->ReadAt(buf, off);
      off += static_cast<int64_t>(res.n);
      if (res.err) break;
    }
    t->End();
    e->AddTaskResult("code_" + std::to_string(code), 1);
    e->SetCurrentTaskMetrics(nullptr);
  };
  runTask(200, 250);
  runTask(200, 100);
  runTask(614, 0);
  runTask(200, 50);

  ExecutorDoc d = e->Snapshot();
  EXPECT_EQ(d.executor_id, 2u);
  EXPECT_EQ(d.tasks_count, 4u);
  EXPECT_FALSE(d.current_task.has_value());
  EXPECT_EQ(d.task_result, (std::map<std::string, uint64_t>{{"code_200", 3}, {"code_614", 1}}));
  // Each finished task counted once, at the offset of its last hashing read.
  EXPECT_EQ(d.synchronized_bytes, 400u);
  std::string json = base::json::Encode(d);
  EXPECT_NE(json.find(R"("current_task":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("task_result":{"code_200":3,"code_614":1})"), std::string::npos) << json;

  // A running task counts in the document without changing the stored figure; two reads of the
  // document without progress agree.
  auto t = NewTaskMetrics("k", "u", 300, clock);
  e->SetCurrentTaskMetrics(t);
  auto r = t->SetHashReaderAt(std::make_shared<SlowSource>(clock, 300));
  std::vector<char> buf(100);
  r->ReadAt(buf, 0);
  r->ReadAt(buf, 100);
  EXPECT_EQ(e->Snapshot().synchronized_bytes, 500u);
  EXPECT_EQ(e->Snapshot().synchronized_bytes, 500u);
  e->SetCurrentTaskMetrics(t);  // the same task again adds nothing
  EXPECT_EQ(e->Snapshot().synchronized_bytes, 500u);
  e->SetCurrentTaskMetrics(nullptr);
  EXPECT_EQ(e->Snapshot().synchronized_bytes, 500u);
}

TEST(WorkerMetrics, TimingOfTasksSourcesAndReads) {
  base::FakeClock clock;
  auto t = NewTaskMetrics("k", "u", 1000, clock);
  t->Start();
  const base::Time started = t->Snapshot().base.start_time;
  clock.Advance(5ms);
  t->Start();  // a second start changes nothing
  EXPECT_EQ(t->Snapshot().base.start_time, started);

  t->GetSourceStart();
  clock.Advance(40ms);
  EXPECT_EQ(t->Snapshot().metrics.get_source.duration_ms, 0);  // shown as stored until open
  t->GetSourceEnd();
  clock.Advance(100ms);
  EXPECT_EQ(t->Snapshot().metrics.get_source.duration_ms, 40);  // fixed at the opening time

  // Sequential reads: three of 10 ms each.
  auto src = std::make_shared<SlowSource>(clock, 250);
  auto r = t->SetSourceReader(src);
  std::vector<char> buf(100);
  for (int i = 0; i < 3; ++i) r->Read(buf);
  ReadDoc rd = t->Snapshot().metrics.read_source;
  EXPECT_EQ(rd.last_read_count, 50);
  EXPECT_EQ(rd.last_read_duration_ms, 30);
  EXPECT_EQ(rd.before_read_offset, 200);
  EXPECT_EQ(rd.after_read_offset, 250);
  // The end of the stream passes through unchanged.
  base::IoResult end = r->Read(buf);
  EXPECT_EQ(end.n, 0u);
  EXPECT_EQ(end.err, base::ErrEOF());

  // Positioned reads record their own offsets.
  auto c = t->SetCacheReaderAt(src);
  c->ReadAt(buf, 700);
  ReadDoc cd = t->Snapshot().metrics.read_cache;
  EXPECT_EQ(cd.before_read_offset, 700);
  EXPECT_EQ(cd.after_read_offset, 700);  // past the end: no bytes
  EXPECT_EQ(cd.last_read_count, 0);

  // A wrapper never used has no start.
  EXPECT_TRUE(t->Snapshot().metrics.read_hash.base.start_time.IsZero());

  // The task's duration grows until it ends, then stays.
  const int64_t before = t->Snapshot().base.duration_ms;
  clock.Advance(1s);
  EXPECT_EQ(t->Snapshot().base.duration_ms, before + 1000);
  t->End();
  clock.Advance(1s);
  EXPECT_EQ(t->Snapshot().base.duration_ms, before + 1000);
}

}  // namespace
}  // namespace vamu::metrics
