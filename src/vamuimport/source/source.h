// The interface of the source listers, and the bounded task queue they feed.
//
// The scheduler holds exactly one Source. CheckSource, GetTaskCount, GetProgressFileName,
// GetSourceBucket and ListSource are called from the thread that builds and starts the scheduler;
// ListSource starts the one listing thread, which alone writes the listing's state.
// MakeTaskDownloadUrl runs on request-handler threads at the same time as the listing thread and
// as itself, and must read only the source's settings and clients. GetEigenvalue may be called
// from the scheduler's persist thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "vamuimport/model/task.h"

namespace vamu::source {

// The scheduler's queue of listed tasks: the listing thread blocks while it is full, and closes
// it after the last task of a listing that does not rescan.
using TaskQueue = base::BoundedQueue<model::TaskInfo>;

// What the scheduler makes of a listed task before "/acquire" sends it: the task completed for
// its hand-out, download URL included.
using HandOutForm = std::function<model::TaskInfo(model::TaskInfo)>;

// What the scheduler gives a source before GetTaskCount, for the tasks its listing makes. Both
// are called on the listing thread (handOut also at the start); either may be empty in tests.
struct ListingHooks {
  // Every listed task is held to what it becomes at hand-out (model::CheckHandOutSize).
  HandOutForm handOut;
  // Records a listed task that can never be handed out (a path the walk cannot read, a name that
  // cannot be a key, a task too large to send) as finished with a failure: the task numbered in
  // listing order, its status code and the reason. May hold the listing back, as a full queue
  // does, until the record has room; false when ctx (the listing's) ended first.
  std::function<bool(const base::Context& ctx, model::TaskInfo task, int statusCode, std::string reason)> failed;
};

class Source {
 public:
  virtual ~Source() = default;

  // Called once, right after the source is built: ends the process with a fatal line when a
  // setting that the kind needs is missing; may complete the source's settings.
  virtual void CheckSource() = 0;
  // The source's fingerprint: the same on every start with the same settings and key file.
  virtual std::string GetEigenvalue() = 0;
  // base, "-" and the eigenvalue.
  virtual std::string GetProgressFileName(std::string_view base) = 0;
  // The source bucket (logged); the empty string for kinds without one.
  virtual std::string GetSourceBucket() = 0;
  // Given before GetTaskCount: a source that reads a key file holds every line to what its task
  // becomes at the start (key_file.h); every listing holds each task it makes to it, and records
  // what it cannot hand out through it (listing.h).
  virtual void UseListingHooks(ListingHooks hooks) { (void)hooks; }
  // The number of tasks of a full listing. Runs before the eigenvalue is first used.
  virtual base::Result<int64_t> GetTaskCount() = 0;
  // Starts the listing thread and returns at once. Tasks are numbered latestIndex + 1, + 2, ...
  // in listing order; the listing resumes after latestOffset (key files) or latestMarker.
  virtual void ListSource(int64_t latestOffset, int64_t latestIndex, std::string latestMarker, bool firstAllScanDone,
                          base::Time latestScanTime, std::shared_ptr<TaskQueue> queue) = 0;
  // Fills the task's download_url (and for some kinds its host) in place.
  virtual void MakeTaskDownloadUrl(model::TaskInfo* task) = 0;
};

}  // namespace vamu::source
