// The scheduler's record of finished tasks: the processed set (finished, not yet written), the
// result files (one JSON line per finished task, one file per status code and run, in the first
// working directory; result_files.h), the combined progress, and the progress file in every
// working directory.
//
// Durability: a pass appends the result lines of the tasks it takes, flushes those files to disk,
// and only then merges the tasks into the combined progress; the progress file is replaced
// durably (temporary name, flush, rename, directory flush). So after a crash or a power loss the
// progress file is whole, and every task up to its latest_index has its result line on disk. A
// task whose result file cannot be opened stays in the processed set for the next pass.
//
// Threads: AddProcessed (report handling), Snapshot ("/progress" view), the persist loop and the
// dump loop may run at the same time. The progress lock and the processed set's lock are never
// held together; result files are used by the persist pass alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/durable_file.h"
#include "base/error.h"
#include "vamuimport/model/progress.h"
#include "vamuimport/model/result_files.h"
#include "vamuimport/model/task.h"

namespace vamu::model {

class ProgressRecorder {
 public:
  struct Options {
    std::vector<std::string> workDirs;  // result files in the first; the progress file in each
    // The progress file's name (the source's GetProgressFileName("progresses")); asked by
    // initProgresses and by every dump, so after the source's task count is known.
    std::function<std::string()> progressFileName;
    // The source's eigenvalue, asked whenever a result file is opened.
    std::function<std::string()> eigenvalue;
    base::Clock* clock = &base::RealClock();
    // How result lines show download URLs: whole when the source's URLs are the user's own,
    // else without the query that carries this system's signatures.
    TaskInfo::UrlForm resultUrls = TaskInfo::UrlForm::kLoggable;
  };

  explicit ProgressRecorder(Options opts);
  ProgressRecorder(const ProgressRecorder&) = delete;
  ProgressRecorder& operator=(const ProgressRecorder&) = delete;

  // Restores the combined progress at start: the progress file with the largest latest_index
  // over the working directories (the first on ties), exactly as stored; without one, an empty
  // progress whose task_count is taskCount. A file that cannot be read (other than missing) or
  // parsed ends the process.
  void initProgresses(int64_t taskCount);

  // Puts a finished task into the processed set (keyed by its index).
  void AddProcessed(TaskInfo task);
  // Puts a task that the listing found and cannot hand out, finished as failed, into the
  // processed set, and holds the listing to the set's room: when the set holds `room` tasks or
  // more, it wakes the persist loop for a pass at once and waits until passes have made room.
  // False when ctx ended first (the task stays in the set).
  bool AddListingFailure(const base::Context& ctx, TaskInfo task, size_t room);
  size_t ProcessedCount() const;

  // A copy of the combined progress.
  CombineSortedProgress Snapshot() const;

  // Writes every task of the processed set to its result file and merges it into the combined
  // progress. A task whose result file cannot be opened (too many open files, say) stays in the
  // set for the next pass, with one error line per pass; a failed write or flush ends the
  // process, the task still in the set.
  void roundPersistProcessedTasks();
  // Logs the ranges and, once task 1 is finished, writes the first range to every working
  // directory; the last write error (also logged).
  base::Error roundDumpTaskProgressToFile();
  // The loops: one pass at once, then one every interval, until ctx ends (a listing that waits
  // for room wakes the persist loop early).
  void persistProcessedTasks(const base::Context& ctx, std::chrono::seconds interval);
  void dumpTaskProgressToFile(const base::Context& ctx, std::chrono::seconds interval);

  // Appends the task's result line to the result file of its status code (opened when needed).
  // Not flushed to disk: see roundPersistProcessedTasks. *opened is false when the file could not
  // be opened (nothing written).
  base::Error writeTaskStatusCode(const TaskInfo& task, bool* opened);
  // Replaces the file name in every working directory with content; the last error met.
  base::Error writeWorkDirsFile(std::string_view content, const std::string& name);

 private:
  Options opts_;

  mutable std::shared_mutex progressMu_;
  CombineSortedProgress sortedProgress_;

  mutable std::shared_mutex processedMu_;
  std::map<int64_t, TaskInfo> processedTasks_;

  std::mutex filesMu_;  // the persist pass is the only user; guards against misuse
  ResultFiles statusCodeFiles_;

  // The persist loop's wake-up while it sleeps, and the end of each of its passes.
  std::mutex passMu_;
  std::condition_variable passEnded_;
  base::CancelFunc wakePersist_;
};

// Reads a progress file; its task records come back without keys.
base::Result<CombineSortedProgress> ReadProgressFile(const std::string& path);

}  // namespace vamu::model
