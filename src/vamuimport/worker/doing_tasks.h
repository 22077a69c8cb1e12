// The tasks a worker has in progress, as they were acquired, with the time of acquisition on the
// worker's own steady clock; the heartbeat reports those that have been out for at least one
// interval, so that the scheduler does not hand them out again. Whether a task is due is decided
// by the worker's clock alone: the scheduler's hand-out time it carries is never compared with
// this host's clock.
//
// Thread safety: executors add and remove under the write lock; the heartbeat builds its reports
// under the read lock and posts them after releasing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

#include "vamuimport/model/task.h"
#include "vamuimport/worker/scheduler_client.h"

namespace vamu::worker {

// The most tasks one heartbeat report carries.
inline constexpr size_t MaxTasksPerHeartbeat = 100;

class DoingTasks {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Stores the task under its index.
  void Add(const model::TaskInfo& task, TimePoint acquired);
  void Remove(int64_t index);
  size_t size() const;

  // The tasks acquired at least interval before now, in reports of at most perReport members
  // and, encoded, at most maxBytes (a task that takes more alone goes alone), in map order, each
  // task copied as AddReport does.
  std::vector<Reports> Due(TimePoint now, std::chrono::steady_clock::duration interval,
                           size_t perReport = MaxTasksPerHeartbeat,
                           size_t maxBytes = static_cast<size_t>(model::MaxReportBodyBytes)) const;

 private:
  struct Entry {
    model::TaskInfo task;
    TimePoint acquired;
    size_t bytes;  // EntryBytes of the task
  };
  mutable std::shared_mutex mu_;
  std::map<int64_t, Entry> tasks_;
};

}  // namespace vamu::worker
