// The machinery that the listing kinds of source share: the listing thread, the rescan cycle
// that numbers, stamps and sends every listed object, and the page loop of the remote kinds.
//
// A ListingThread is started once and stopped by its owner (cancelled, then joined). A Rescan
// and a page pass live on the listing thread alone; nothing here is shared with hand-out threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "vamuimport/model/config.h"
#include "vamuimport/model/task.h"
#include "vamuimport/source/source.h"

namespace vamu::source {

// One thread that runs a listing. Its context ends when the owner stops it.
//
// The thread is detached from the start and waited for through its own end signal, so a
// process that ends without stopping its listing (the program's orderly stop leaves the
// scheduler and its source in place) leaves no thread behind that nobody joins.
class ListingThread {
 public:
  ListingThread() = default;
  ~ListingThread() { Stop(); }
  ListingThread(const ListingThread&) = delete;
  ListingThread& operator=(const ListingThread&) = delete;

  // Runs body on a new thread. A second start is a programming error. An exception that
  // escapes body ends the process with a fatal line.
  void Start(std::function<void(const base::Context&)> body);
  // Ends the thread's context and waits for body to return.
  void Stop();
  // Waits for body to return on its own (at once when called from body itself).
  void Join();

 private:
  // Shared with the thread, which signals through it once body has returned and been released.
  struct EndSignal {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id id;  // the listing thread's, once it runs
    bool ended = false;
  };
  base::CancelFunc cancel_;
  std::shared_ptr<EndSignal> end_;
};

// Sends a task the listing has numbered into the queue (blocking while it is full), unless
// "/acquire" could not send it whole (model::CheckHandOutSize of what hooks.handOut makes of
// it): such a task is recorded as failed (InvalidArgs, with the sizes) and never handed out.
enum class Offered { kQueued, kFailed, kStopped };  // kStopped: ctx ended or the queue closed
Offered OfferListed(const ListingHooks& hooks, TaskQueue& queue, const base::Context& ctx, model::TaskInfo task);

// Records a numbered task that the listing cannot hand out as failed, with a warning line that
// names it: the one way every listing records what it finds and cannot send. False when ctx
// ended while the record had no room.
bool RecordListingFailure(const ListingHooks& hooks, const base::Context& ctx, model::TaskInfo task, int statusCode,
                          std::string reason);

// Where a listing resumes: the resume point of the restored progress.
struct ResumePoint {
  int64_t index = 0;  // the last task number given out
  std::string marker;
  bool firstAllScanDone = false;
  base::Time scanTime;  // latest_scan_time
};

// The rescan state of one listing and the cycle of its passes: one pass, or (with
// is_incremental) a pass, a pause of the interval, a rescan pass of what changed since the
// previous pass began, and so on for ever.
class Rescan {
 public:
  Rescan(const model::Src& src, std::chrono::seconds interval, base::Clock& clock, const base::Context& ctx,
         TaskQueue& queue, const ResumePoint& from, ListingHooks hooks = {});

  // A pass lists the source from marker() and offers each object to Send; it returns false when
  // the listing must stop (Send said so). Run closes the queue after a listing that does not
  // rescan; onDone runs just before.
  void Run(const std::function<bool(Rescan&)>& pass, const std::function<void()>& onDone = {});

  enum class Sent { kSent, kSkipped, kFailed, kStopped };
  // In a rescan pass an object whose time lies before the pass's start is skipped; any other is
  // numbered, stamped and offered (OfferListed): sent into the queue, blocking while it is full,
  // or kFailed when it is too large to hand out. kStopped: the context ended or the queue was
  // closed.
  Sent Send(model::TaskInfo task, const base::Time& objectTime);
  // What the listing found but cannot make a task of (a path it cannot read, a name that cannot
  // be a key): numbered and stamped in listing order like any other, whatever its time, and
  // recorded as failed with the status code and reason. False when the context has ended.
  bool Fail(model::TaskInfo task, int statusCode, std::string reason);

  const std::string& marker() const { return marker_; }
  void set_marker(std::string m) { marker_ = std::move(m); }
  int64_t index() const { return index_; }
  bool rescanPass() const { return src_.is_incremental && notFirstScan_; }
  // Whether a rescan pass passes over an object of this time: one from before the pass began.
  bool Skips(const base::Time& objectTime) const { return rescanPass() && objectTime.Before(startScanTime_); }
  const base::Time& startScanTime() const { return startScanTime_; }
  base::Clock& clock() { return clock_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  const model::Src& src_;
  std::chrono::seconds interval_;
  base::Clock& clock_;
  base::Context ctx_;
  TaskQueue& queue_;
  ListingHooks hooks_;

  // Gives the task the next number and the pass's stamps.
  void Number(model::TaskInfo& task);

  int64_t index_;
  std::string marker_;
  bool notFirstScan_ = false;
  int scanTimes_ = 0;
  base::Time startScanTime_, nextStartScanTime_, firstAllScanTime_;
};

// "2h0m0s": a whole number of seconds in hours, minutes and seconds, leading zero units left out.
std::string DurationText(std::chrono::seconds d);

// Logs the end of a listing that does not rescan, with the number of its last task: the one line
// that tells an operator how many tasks the job has, whatever the source.
void LogListingEnded(int64_t lastIndex);

// ---- the page loop of the remote kinds ----

// One object of a page: the task made from it (key, size, list_marker, source fields) and its
// time for a rescan pass.
struct ListedObject {
  model::TaskInfo task;
  base::Time time;
};

struct Page {
  std::vector<ListedObject> objects;
  std::string nextMarker;
  bool truncated = false;  // more pages follow
};

struct PageHooks {
  // Asks for one page of at most 1000 objects under src_prefix after marker.
  std::function<base::Error(const std::string& marker, Page* page)> request;
  // Called with every failed page; ends the process when the kind does not retry the error.
  std::function<void(const base::Error&)> fatalRule;
  // The summary line after each page: whether more follow, the objects, the tasks sent.
  std::string_view summaryFormat = "IsTruncated: {}, list len: {} tasks: {}";
  // The pause before a failed page is asked for again.
  std::chrono::seconds retryPause{5};
};

// One pass of a remote listing: pages from rescan.marker() on until the last. A failed page is
// asked for again after the pause, without limit, so a pass never ends early. A page that says
// more follow but gives no next marker (or the marker it started from) would repeat itself for
// ever: it is logged and ends the pass as the end of the listing. False when the listing must
// stop.
bool RunPagePass(const model::Src& src, Rescan& rescan, const PageHooks& hooks);

}  // namespace vamu::source
