/*
 * Holds the live figures of the worker, its executors and their tasks, and builds the status
 * document from them. A snapshot runs from the top down: the worker copies its own figures, asks
 * each executor for a snapshot, and the executor asks its current task. The worker's lock is held
 * while the executors' locks are taken, one after another, so code that holds an executor's lock
 * must not call back into the worker's metrics. Task records take no lock, since their fields are
 * constant or atomic, and a snapshot therefore doesn't stop a running transfer.
 */
#include "vamuimport/metrics/metrics.h"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "foundation/log/log.h"
#include "vamuimport/metrics/timing.h"
#include "vamuimport/model/hosts.h"

namespace vamu::metrics {

namespace {

class taskMetrics : public TaskMetrics {
 public:
  // The clock is kept by address, here and in the three read records, so it must outlive the
  // reader wrappers as well as this object.
  taskMetrics(std::string key, std::string uri, int64_t fileSize, base::Clock& clock)
      : base_(clock),
        key_(std::move(key)),
        uri_(std::move(uri)),
        fileSize_(fileSize),
        getSource_(clock),
        readSource_(std::make_shared<ReadMetrics>(clock)),
        readCache_(std::make_shared<ReadMetrics>(clock)),
        readHash_(std::make_shared<ReadMetrics>(clock)) {}

  void End() override { base_.End(); }
  void GetSourceEnd() override { getSource_.End(); }
  void GetSourceStart() override { getSource_.Start(); }
  std::shared_ptr<base::ReaderAt> SetCacheReaderAt(std::shared_ptr<base::ReaderAt> r) override {
    return TimedReaderAt(std::move(r), readCache_);
  }
  std::shared_ptr<base::ReaderAt> SetHashReaderAt(std::shared_ptr<base::ReaderAt> r) override {
    return TimedReaderAt(std::move(r), readHash_);
  }
  // Shares one record with SetSourceReaderAt. A second sequential wrapper made for the same task
  // goes on counting from the offset where the last read ended, not from 0.
  std::shared_ptr<base::Reader> SetSourceReader(std::shared_ptr<base::Reader> r) override {
    return TimedReader(std::move(r), readSource_);
  }
  std::shared_ptr<base::ReaderAt> SetSourceReaderAt(std::shared_ptr<base::ReaderAt> r) override {
    return TimedReaderAt(std::move(r), readSource_);
  }
  void Start() override { base_.Start(); }

  // This is the offset at which the latest hashing read began, not a sum of bytes. Reads of 4
  // bytes at 0 and 4 at 4 give 4; a further read at 8 that returns nothing makes it 8.
  int64_t HashedBytes() const override { return readHash_->BeforeReadOffset(); }

  TaskDoc Snapshot() const override {
    TaskDoc d;
    d.base = base_.Snapshot();
    d.key = key_;
    d.uri = uri_;
    d.file_size = fileSize_;
    // Until GetSourceEnd is called this shows the start time with a duration of 0, as only End
    // stores one.
    d.metrics.get_source = getSource_.Snapshot(/*live=*/false);  // shown as stored
    d.metrics.read_source = readSource_->Snapshot();
    d.metrics.read_cache = readCache_->Snapshot();
    d.metrics.read_hash = readHash_->Snapshot();
    return d;
  }

 private:
  BaseMetrics base_;
  const std::string key_;
  const std::string uri_;
  const int64_t fileSize_;
  BaseMetrics getSource_;
  // Shared with the wrappers, which may outlive the task's record.
  const std::shared_ptr<ReadMetrics> readSource_, readCache_, readHash_;
};

class executorMetrics : public ExecutorMetrics {
 public:
  executorMetrics(uint32_t id, base::Clock& clock) : base_(clock), id_(id) {}

  void AddTaskCount(uint64_t n) override {
    std::unique_lock lk(mu_);
    tasksCount_ += n;
  }
  void AddTaskResult(const std::string& key, uint64_t n) override {
    std::unique_lock lk(mu_);
    // A key appears in the document with its first result, counted up from 0.
    taskResult_[key] += n;
  }
  void SetCurrentTaskMetrics(std::shared_ptr<TaskMetrics> m) override {
    std::unique_lock lk(mu_);
    // Must run before current_ is replaced, while the old task can still be asked. Setting the
    // same task again adds nothing, so its bytes aren't counted twice.
    if (current_ && m != current_) synchronizedBytes_ += static_cast<uint64_t>(current_->HashedBytes());
    current_ = std::move(m);
  }
  void Start() override { base_.Start(); }

  ExecutorDoc Snapshot() const override {
    // Held to the end so that a task change can't fall between the stored total and the current
    // task's share. With 100 stored and 50 hashed by the current task, the document shows 150 both
    // before and after that task is cleared.
    std::shared_lock lk(mu_);
    ExecutorDoc d;
    d.base = base_.Snapshot();
    d.executor_id = id_;
    d.tasks_count = tasksCount_;
    d.synchronized_bytes = synchronizedBytes_;
    if (current_) {
      d.current_task = current_->Snapshot();
      d.synchronized_bytes += static_cast<uint64_t>(current_->HashedBytes());
    }
    d.task_result = taskResult_;
    return d;
  }

 private:
  // Guards the counters, current_ and taskResult_; base_ is atomic and id_ constant, so Start
  // needs no lock.
  mutable std::shared_mutex mu_;
  BaseMetrics base_;
  const uint32_t id_;
  uint64_t tasksCount_ = 0;
  std::shared_ptr<TaskMetrics> current_;
  // Bytes of replaced tasks only; Snapshot adds the current task's.
  uint64_t synchronizedBytes_ = 0;
  std::map<std::string, uint64_t> taskResult_;
};

class workerMetrics : public Metrics {
 public:
  workerMetrics(std::vector<std::string> ips, base::Clock& clock)
      : base_(clock), ips_(std::move(ips)), pid_(static_cast<int>(::getpid())) {}

  void AddExecutorMetrics(std::shared_ptr<ExecutorMetrics> m) override {
    std::unique_lock lk(mu_);
    executors_.push_back(std::move(m));
  }
  void Start() override { base_.Start(); }

  WorkerDoc Snapshot() const override {
    std::shared_lock lk(mu_);
    WorkerDoc d;
    d.base = base_.Snapshot();
    d.ips = ips_;
    d.pid = pid_;
    d.executors.reserve(executors_.size());
    for (const auto& e : executors_) d.executors.push_back(e->Snapshot());
    return d;
  }

  // The lock is released when Snapshot returns, so encoding the JSON holds up no writer.
  base::Result<std::string> MarshalJSON() const override { return base::json::Marshal(Snapshot()); }

 private:
  mutable std::shared_mutex mu_;
  BaseMetrics base_;
  const std::vector<std::string> ips_;
  const int pid_;
  std::vector<std::shared_ptr<ExecutorMetrics>> executors_;
};

}  // namespace

std::shared_ptr<Metrics> NewMetricsWithIPs(std::vector<std::string> ips, base::Clock& clock) {
  return std::make_shared<workerMetrics>(std::move(ips), clock);
}

std::shared_ptr<Metrics> NewMetrics(base::Clock& clock) {
  auto [ips, err] = model::GetIPsOfGlobalUnicastIPV4();
  if (err) {
    log::Warnf("worker metrics error:{}", err);
    ips.clear();
  }
  return NewMetricsWithIPs(std::move(ips), clock);
}

std::shared_ptr<ExecutorMetrics> NewExecutorMetrics(uint32_t id, base::Clock& clock) {
  return std::make_shared<executorMetrics>(id, clock);
}

std::shared_ptr<TaskMetrics> NewTaskMetrics(std::string key, std::string uri, int64_t fileSize, base::Clock& clock) {
  return std::make_shared<taskMetrics>(std::move(key), std::move(uri), fileSize, clock);
}

}  // namespace vamu::metrics
