// The worker metrics: live figures of the worker, of each executor loop and of the task each
// executor is working on, which the status endpoint serves as one JSON document.
//
// The worker makes one Metrics (NewMetrics); each executor makes its ExecutorMetrics and adds
// it; for each task the executor makes a TaskMetrics, makes it current while the task runs, and
// the transfer wraps its readers with the Set*Reader operations so every read is timed.
//
// Thread safety: the worker and executor metrics guard their fields with a reader-writer lock;
// their writers are the executor threads, their readers the endpoint's request threads. A task
// metrics record is written by its executor and by one reading thread at a time per wrapper,
// and may be read by any thread meanwhile (see timing.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "vamuimport/metrics/document.h"

namespace vamu::metrics {

class TaskMetrics {
 public:
  virtual ~TaskMetrics() = default;
  // Fixes the task's duration.
  virtual void End() = 0;
  // The get-source metric: started before the file is opened or the download asked for, ended
  // once it is open or the reply is in.
  virtual void GetSourceEnd() = 0;
  virtual void GetSourceStart() = 0;
  // Wrappers that time every read into read_cache, read_hash and read_source.
  virtual std::shared_ptr<base::ReaderAt> SetCacheReaderAt(std::shared_ptr<base::ReaderAt> r) = 0;
  virtual std::shared_ptr<base::ReaderAt> SetHashReaderAt(std::shared_ptr<base::ReaderAt> r) = 0;
  virtual std::shared_ptr<base::Reader> SetSourceReader(std::shared_ptr<base::Reader> r) = 0;
  virtual std::shared_ptr<base::ReaderAt> SetSourceReaderAt(std::shared_ptr<base::ReaderAt> r) = 0;
  virtual void Start() = 0;

  // The before_read_offset of read_hash: the bytes of the task that went through the hashing
  // reader, as the executor counts them when the task ends.
  virtual int64_t HashedBytes() const = 0;
  virtual TaskDoc Snapshot() const = 0;
};

class ExecutorMetrics {
 public:
  virtual ~ExecutorMetrics() = default;
  virtual void AddTaskCount(uint64_t n) = 0;
  // Adds n to the count under key ("code_200").
  virtual void AddTaskResult(const std::string& key, uint64_t n) = 0;
  // Makes m the current task (null clears it). When that replaces a different current task, its
  // HashedBytes are added to synchronized_bytes.
  virtual void SetCurrentTaskMetrics(std::shared_ptr<TaskMetrics> m) = 0;
  virtual void Start() = 0;

  // The figures as of now; synchronized_bytes includes the current task's HashedBytes.
  virtual ExecutorDoc Snapshot() const = 0;
};

class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void AddExecutorMetrics(std::shared_ptr<ExecutorMetrics> m) = 0;
  virtual void Start() = 0;

  virtual WorkerDoc Snapshot() const = 0;
  // The status document as JSON.
  virtual base::Result<std::string> MarshalJSON() const = 0;
};

// The worker metrics: the host's IPv4 addresses (each also printed on standard output; a failure
// is logged as a warning and leaves the list empty), the process id, no executors, not started.
std::shared_ptr<Metrics> NewMetrics(base::Clock& clock = base::RealClock());
// As NewMetrics with the addresses given (for tests).
std::shared_ptr<Metrics> NewMetricsWithIPs(std::vector<std::string> ips, base::Clock& clock = base::RealClock());

// The metrics of executor id (0-based), not started.
std::shared_ptr<ExecutorMetrics> NewExecutorMetrics(uint32_t id, base::Clock& clock = base::RealClock());

// The metrics of one task; uri is what the status page shows as its source (a local path, or a
// download URL without its query and password).
std::shared_ptr<TaskMetrics> NewTaskMetrics(std::string key, std::string uri, int64_t fileSize,
                                            base::Clock& clock = base::RealClock());

}  // namespace vamu::metrics
