/*
 * Moves finished tasks from a map in memory into result files and then into a combined progress,
 * and saves that progress as JSON in the working directories. AddProcessed and AddListingFailure
 * fill the map, and the persist loop drains it in a fixed order: append, flush, erase, merge. The
 * dump loop works from a snapshot, so it can run beside the persist loop. initProgresses replaces
 * the whole progress with what an earlier dump stored, so it belongs before either loop starts. No
 * file is read or written under the progress lock or the processed set's lock.
 */
#include "vamuimport/model/progress_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "base/url/url.h"
#include "foundation/errors/errors.h"
#include "foundation/log/log.h"

namespace vamu::model {

namespace {

// At most this many tasks are taken from the processed set per batch of a persist pass.
constexpr size_t kPersistBatch = 4096;

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(base::PathErr("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      int e = errno;
      ::close(fd);
      return base::Error(base::PathErr("read", path, e));
    }
    // Only a read of zero bytes means end of file; a short read just goes round again.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Only ENOENT counts as missing. A permission or I/O error must not look like a fresh start,
// because initProgresses would then begin again from nothing.
bool IsNotExist(const base::Error& err) {
  const auto* sys = base::As<base::SysError>(err);
  return sys && sys->errnum() == ENOENT;
}

// When CheckProgress refuses the record, *out is already filled, so callers must drop it on an
// error.
base::Error DecodeProgress(std::string_view text, CombineSortedProgress* out) {
  if (base::Error err = base::json::DecodeLenient(text, *out)) return err;
  if (base::Error err = CheckProgress(*out)) return err;
  for (auto& p : out->progresses) {
    p.from = p.from.LogForm();
    p.to = p.to.LogForm();
  }
  return nullptr;
}

}  // namespace

// A missing file is an error here, whereas initProgresses skips it.
base::Result<CombineSortedProgress> ReadProgressFile(const std::string& path) {
  auto [text, err] = ReadFile(path);
  if (err) return err;
  CombineSortedProgress p;
  if (base::Error e = DecodeProgress(text, &p)) return e;
  return p;
}

// opts_ is declared before statusCodeFiles_, so it is already filled when the result files'
// options are built from it. Keep that member order.
ProgressRecorder::ProgressRecorder(Options opts)
    : opts_(std::move(opts)),
      statusCodeFiles_(ResultFiles::Options{opts_.workDirs.empty() ? std::string(".") : opts_.workDirs.front(),
                                            opts_.eigenvalue, opts_.clock ? opts_.clock : &base::RealClock()}) {
  if (!opts_.clock) opts_.clock = &base::RealClock();
}

void ProgressRecorder::initProgresses(int64_t taskCount) {
  const std::string name = opts_.progressFileName();
  std::optional<CombineSortedProgress> best;
  for (const auto& dir : opts_.workDirs) {
    const std::string path = base::JoinPath(dir, name);
    auto [text, err] = ReadFile(path);
    if (err && IsNotExist(err)) {
      log::Info("Scheduler : no progress in", dir);
      continue;
    }
    if (err) log::Fatal("Scheduler : initProgressesFromWorkDirs ", err);
    CombineSortedProgress p;
    if (base::Error e = DecodeProgress(text, &p)) {
      log::Fatal("Scheduler initProgressesFromWorkDirs ", "progress file " + path + " is damaged: ", e);
    }
    // A file with latest_index 0 has no finished start to resume from, so it is passed over even
    // if it is the only one.
    if (p.latest_index == 0) continue;
    log::Infof("Scheduler : progresses :{} in workDir progresses file :{}\n", p, path);
    // The strict comparison keeps the earlier directory on a tie: with 50, 80 and 80, the second
    // directory's progress wins.
    if (!best || p.latest_index > best->latest_index) best = std::move(p);
  }
  {
    std::unique_lock lk(progressMu_);
    if (best) {
      sortedProgress_ = std::move(*best);
    } else {
      sortedProgress_ = CombineSortedProgress{};
      sortedProgress_.task_count = taskCount;
    }
  }
  log::Info("Scheduler init progresses done");
}

void ProgressRecorder::AddProcessed(TaskInfo task) {
  std::unique_lock lk(processedMu_);
  const int64_t index = task.result.index;
  // A second task with the same index replaces the first, so the set's size counts distinct
  // indexes.
  processedTasks_[index] = std::move(task);
}

bool ProgressRecorder::AddListingFailure(const base::Context& ctx, TaskInfo task, size_t room) {
  AddProcessed(std::move(task));
  // A count is never below 0, so a room of 0 would make the wait below endless.
  room = std::max<size_t>(room, 1);
  auto roomMade = [&] { return ProcessedCount() < room; };
  // roomMade takes processedMu_ while passMu_ is held. The persist loop takes passMu_ only after
  // its pass has released processedMu_, so the two locks cannot deadlock.
  std::unique_lock lk(passMu_);
  if (roomMade()) return true;
  // One early pass; if it cannot make room (a result file that cannot be opened), the passes
  // at the interval go on trying.
  if (wakePersist_) wakePersist_();
  while (!ctx.Wait(passEnded_, lk, roomMade)) {
    if (ctx.Done()) return false;
  }
  return true;
}

size_t ProgressRecorder::ProcessedCount() const {
  std::shared_lock lk(processedMu_);
  return processedTasks_.size();
}

CombineSortedProgress ProgressRecorder::Snapshot() const {
  std::shared_lock lk(progressMu_);
  return sortedProgress_;
}

void ProgressRecorder::roundPersistProcessedTasks() {
  // Every task present at the start is taken once, in batches in task order; one whose result
  // file cannot be opened is left in the set for the next pass.
  int64_t after = std::numeric_limits<int64_t>::min();
  size_t kept = 0;
  base::Error firstOpenErr;
  for (;;) {
    std::vector<TaskInfo> batch;
    {
      std::shared_lock lk(processedMu_);
      for (auto it = processedTasks_.upper_bound(after); it != processedTasks_.end(); ++it) {
        // Tasks are copied so that the lock is free during the file writes and reports can go on
        // adding. With 10000 tasks the batches hold 4096, 4096 and 1808.
        batch.push_back(it->second);
        if (batch.size() == kPersistBatch) break;
      }
    }
    if (batch.empty()) break;
    // Moving past the whole batch, kept tasks included, stops a file that will not open from being
    // tried endlessly in one pass. A task added meanwhile with a lower index waits for the next
    // pass.
    after = batch.back().result.index;
    // These pointers refer into batch, which must not change until the merge below is done.
    std::vector<const TaskInfo*> written;
    for (const auto& task : batch) {
      bool opened = true;
      if (base::Error err = writeTaskStatusCode(task, &opened)) {
        if (opened) log::Fatal("failed to writeTaskStatusCode ", err);
        if (!firstOpenErr) firstOpenErr = err;
        ++kept;
        continue;
      }
      written.push_back(&task);
    }
    // The lines must be on disk before the progress counts their tasks.
    {
      std::lock_guard g(filesMu_);
      if (base::Error err = statusCodeFiles_.Sync()) log::Fatal("failed to writeTaskStatusCode ", err);
    }
    {
      std::unique_lock lk(processedMu_);
      for (const TaskInfo* task : written) processedTasks_.erase(task->result.index);
    }
    // Between the erase and this merge a task is in neither place, so a snapshot taken now may
    // briefly lag behind the result files.
    std::unique_lock lk(progressMu_);
    for (const TaskInfo* task : written) sortedProgress_.push(*task);
  }
  if (firstOpenErr) {
    log::Errorf("failed to writeTaskStatusCode: {} tasks kept for the next pass, their result files could not be "
                "opened: {}",
                kept, firstOpenErr);
  }
}

base::Error ProgressRecorder::writeTaskStatusCode(const TaskInfo& task, bool* opened) {
  log::Debug("writeTaskStatusCode", task.result.index);
  std::string line = task.ResultLine(opts_.resultUrls);
  std::lock_guard g(filesMu_);
  return statusCodeFiles_.Append(task.status_code, line, opened);
}

base::Error ProgressRecorder::roundDumpTaskProgressToFile() {
  CombineSortedProgress copy = Snapshot();
  for (const auto& p : copy.progresses) {
    auto count = [&](int status) {
      auto it = p.statuses.find(status);
      return it == p.statuses.end() ? int64_t{0} : it->second;
    };
    // A key file's URLs may be long: cut like every record in a log line.
    log::Infof("Scheduler dumps task progress: from [{}: {}] to [{}: {}], success {},failed {}", p.from.result.index,
               base::LogCut(base::url::LoggableUrl(p.from.result.download_url)), p.to.result.index,
               base::LogCut(base::url::LoggableUrl(p.to.result.download_url)), count(SuccessStatus),
               count(FailedStatus));
  }
  // With tasks 2 to 5 finished but not task 1, there is no first range to save, so the files stay
  // untouched and this counts as success.
  if (copy.latest_index <= 0) return nullptr;
  log::Infof("Scheduler dumps task progress: all: {}, done: {}, percent: {}", copy.task_count, copy.latest_index,
             copy.done_percent);
  // If the ranges are 1 to 5 and 8 to 9, only 1 to 5 is saved; the second is merely logged above.
  std::string json = base::json::Encode(copy.FirstRangeOnly());
  base::Error err = writeWorkDirsFile(json, opts_.progressFileName());
  if (err) log::Errorf("failed to dumpSortedProgressToFile {}", err);
  return err;
}

base::Error ProgressRecorder::writeWorkDirsFile(std::string_view content, const std::string& name) {
  base::Error last;
  for (const auto& dir : opts_.workDirs) {
    const std::string path = base::JoinPath(dir, name);
    // The temporary file sits beside its target, so the rename stays within one file system. A
    // failure in one directory does not keep the others from being written.
    if (base::Error err = base::WriteFileDurably(path, path + ".tmp", content)) {
      base::Error wrapped = errors::Info(err, "dumpSortedProgressToFile", dir).Detail(err);
      log::Error(errors::Detail(wrapped));
      last = wrapped;
    }
  }
  return last;
}

void ProgressRecorder::persistProcessedTasks(const base::Context& ctx, std::chrono::seconds interval) {
  for (;;) {
    roundPersistProcessedTasks();
    // A child context lets a listing cut this one sleep short without ending ctx, and each round
    // needs a new one because a cancelled context stays cancelled.
    auto [sleep, wake] = base::WithCancel(ctx);
    base::CancelGuard guard(wake);
    {
      // Taken after the pass, so that a listing that found no room before it hears of its end.
      std::lock_guard g(passMu_);
      wakePersist_ = wake;
    }
    passEnded_.notify_all();
    opts_.clock->Sleep(sleep, interval);
    {
      std::lock_guard g(passMu_);
      // A listing that arrives during a pass finds no wake function and simply waits for the pass
      // to end.
      wakePersist_ = nullptr;
    }
    // The sleep's own result does not matter: an early wake and a full interval both lead to
    // another pass. When ctx has ended, no last pass is made, so tasks added during the sleep stay
    // in the set.
    if (ctx.Done()) return;
  }
}

void ProgressRecorder::dumpTaskProgressToFile(const base::Context& ctx, std::chrono::seconds interval) {
  do {
    // The error can be ignored because it has been logged, and the next round writes the file
    // anew.
    roundDumpTaskProgressToFile();
  } while (opts_.clock->Sleep(ctx, interval));
}

}  // namespace vamu::model
