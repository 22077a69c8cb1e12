/*
 * Holds acquired tasks in a map by index and packs those held long enough into size-limited
 * reports. Add works out each entry's size once, before locking, so that Due only has to sum.
 */
#include "vamuimport/worker/doing_tasks.h"

#include <mutex>

namespace vamu::worker {

void DoingTasks::Add(const model::TaskInfo& task, TimePoint acquired) {
  const size_t bytes = EntryBytes(task);
  std::unique_lock lk(mu_);
  // A task added again under the same index replaces the old entry and its acquisition time.
  tasks_[task.result.index] = Entry{task, acquired, bytes};
}

void DoingTasks::Remove(int64_t index) {
  std::unique_lock lk(mu_);
  tasks_.erase(index);
}

size_t DoingTasks::size() const {
  std::shared_lock lk(mu_);
  return tasks_.size();
}

std::vector<Reports> DoingTasks::Due(TimePoint now, std::chrono::steady_clock::duration interval,
                                     size_t perReport, size_t maxBytes) const {
  std::vector<Reports> out;
  Reports current;
  size_t bytes = 2;  // "{}"
  std::shared_lock lk(mu_);
  for (const auto& [index, e] : tasks_) {
    if (now - e.acquired < interval) continue;
    // With maxBytes 100 and entries of 60 and 50, 2 + 60 + 50 = 112, so the first report closes
    // before the second entry.
    if (!current.empty() && bytes + e.bytes > maxBytes) {
      out.push_back(std::exchange(current, {}));
      bytes = 2;
    }
    AddReport(current, e.task);
    bytes += e.bytes;
    if (current.size() >= perReport) {
      out.push_back(std::exchange(current, {}));
      bytes = 2;
    }
  }
  lk.unlock();
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace vamu::worker
