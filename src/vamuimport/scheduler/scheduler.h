// The scheduler: lists the source into numbered tasks, hands them to workers ("/acquire"), takes
// their results and heartbeats ("/report"), shows the combined progress ("/progress"), hands
// tasks of silent workers out again, and records finished tasks in result and progress files.
//
// NewScheduler checks and completes the configuration and builds the source and the
// resource-service client; Run fetches the destination bucket's record and upload hosts, restores
// the progress, starts the timeout-detection, persist and dump loops and the source's listing.
//
// A task record is shared between three sets: handed out (status 0, keyed by task number), timed
// out (handed-out tasks whose worker has gone silent) and processed (finished, not yet written;
// kept by the ProgressRecorder). Each set has its own reader-writer lock; the lock order is
// handed-out set, then timeout set, then processed set. A record's fields change only under the
// handed-out set's write lock while it is in that set; replies carry copies taken under it; the
// existence check and the download-URL signing run outside every lock. The stop's report gate
// is taken before the handed-out set's lock, never inside it.
//
// Threads: WsAcquire, RpcReport, WsProgress and Undelivered run on request threads, many at once,
// together with the three loops and the listing thread. NewScheduler and Run run once, on the
// scheduler's own thread; Stop once, on the thread that ends the program. Destroying the
// scheduler stops its loops (tests); the program never does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "foundation/rpcsvc/rpcutil/env.h"
#include "foundation/xlog/xlog.h"
#include "vamuimport/model/config.h"
#include "vamuimport/model/progress.h"
#include "vamuimport/model/progress_recorder.h"
#include "vamuimport/model/task.h"
#include "vamuimport/scheduler/report_body.h"
#include "vamuimport/scheduler/services.h"
#include "vamuimport/source/source.h"

namespace vamu::scheduler {

// The answers of "/acquire" when no task comes: every task has been handed out (400), the
// request ended while it waited (499), and the scheduler is stopping (503; workers ask again
// later, as after any other failed acquire).
const base::Error& ErrAllDone();          // "all tasks have been assign"
const base::Error& RequestAbnormalEnd();  // "request is abnormal end"
const base::Error& ErrStopping();         // "scheduler is stopping"

// The longest an existence check of an insert-only task may take, so that "/acquire" answers
// well within the worker's 50-second wait for the reply.
inline constexpr std::chrono::seconds ExistenceCheckTimeout{20};

// How long a stop keeps taking reports of the tasks still handed out: about the time a worker
// stopped with the scheduler gives its executors to end, so what they finish is recorded.
inline constexpr std::chrono::milliseconds StopReportDrain{10000};

// About the most that the tasks a listing could not hand out may hold while they wait for the
// persist pass: a task too large to hand out holds megabytes, so fewer of those wait than the
// input_chan_size that bounds the count.
inline constexpr size_t ListingFailureRoomBytes = size_t{64} << 20;

class Scheduler;

// The environment of "/acquire": when the service framework closes it (after the reply), a task
// handed out is watched until its reply is over; a reply that could not be written whole sends
// the task to the timeout set (Undelivered). Belongs to the request's thread.
class AcquireEnv : public rpcutil::ItfEnv {
 public:
  base::Error OpenEnv(void* rcvr, base::http::ResponseWriter** w, base::http::Request* req) override;
  void CloseEnv() override;

  base::http::ResponseWriter* W = nullptr;
  base::http::Request* Req = nullptr;
  Scheduler* scheduler = nullptr;
  int64_t handedOut = 0;  // the task number of the reply, 0 for none
};

base::Result<std::unique_ptr<Scheduler>> NewScheduler(model::Config conf, Services services);

class Scheduler {
 public:
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Fetches the bucket record and upload hosts, takes the task count, restores the progress,
  // starts the loops and the listing; returns once they run. Failures end the process.
  void Run();

  // Ends the hand-out at once: from now on every "/acquire", a waiting one included, answers
  // ErrStopping. The first call starts the stop's report drain (see Stop). Does not wait; safe
  // from any thread, more than once.
  void StopHandingOut();
  // The orderly end of a run (after Run, once, from one thread): StopHandingOut; the drain:
  // reports are still taken until no task is handed out or reportDrain has passed since the
  // first StopHandingOut; then "/report" answers ErrStopping, and the reports being applied end
  // first; the loops stop (a pass under way ends first); then one last persist pass and dump
  // pass. So every report answered 200 has its result line on disk and the progress file is up
  // to date. Tasks still handed out are not recorded: the next run lists them again, as it does
  // every task after the resume point. The listing is left to itself (cancelled, not waited
  // for). Requests are still served meanwhile.
  void Stop(std::chrono::milliseconds reportDrain = StopReportDrain);

  // ---- routes (operations of the service framework) --------------------------------------

  // "/acquire": the next task for the worker that asks (getTask with the request's context and
  // User-Agent, under a request logger made for the request).
  base::Result<model::TaskInfo> WsAcquire(AcquireEnv* env);
  // "/report": applies every reported task of a body that passed its checks (report_body.h)
  // (reply "{}"); once a stop has ended its drain, applies nothing and answers ErrStopping.
  base::Error RpcReport(const ReportBody& body, rpcutil::Env* env);
  // "/progress": a copy of the combined progress.
  base::Result<model::CombineSortedProgress> WsProgress(rpcutil::Env* env);
  // A task whose "/acquire" reply did not reach its worker: it goes to the timeout set at once,
  // so the next worker that asks gets it (when it is still handed out with status 0).
  void Undelivered(int64_t index);

  // ---- steps ---------------------------------------------------------------------------

  // The body of "/acquire": a timed-out task first, else the next task of the queue, waiting
  // for one until reqCtx ends (RequestAbnormalEnd), the listing has ended (ErrAllDone) or the
  // hand-out stops (ErrStopping). A task prepared for a client that has gone meanwhile goes to
  // the timeout set, and the answer is RequestAbnormalEnd.
  base::Result<model::TaskInfo> getTask(const xlog::LoggerPtr& xl, const base::Context& reqCtx,
                                        std::string_view userAgent);
  // Completes a listed task with the destination and source settings (and dst_prefix).
  model::TaskInfo convertSourceTask(model::TaskInfo task) const;
  // Whether bucket:key exists at the resource service; a failed check counts as absent. Bounded
  // by ExistenceCheckTimeout and by reqCtx.
  bool checkFileExistence(const xlog::LoggerPtr& xl, const base::Context& reqCtx, const std::string& bucket,
                          const std::string& key);
  // Takes timed-out tasks until one is still handed out with status 0: renews its
  // last_report_time to now (ns) and returns a copy.
  std::optional<model::TaskInfo> acquireTimeoutTask(int64_t now);
  // The bodies of "/report" (ErrStopping once the stop's gate is closed) and "/progress".
  base::Error report(const xlog::LoggerPtr& xl, const Reports& reports);
  model::CombineSortedProgress progress(const xlog::LoggerPtr& xl);
  // Applies one reported task (only to a handed-out task with status 0).
  void syncTaskStatus(const model::TaskInfo& reported);
  // One pass of the timeout detection, and the loop (a pass at once, then one every interval).
  void roundDetectTimeoutTasks();
  void detectTimeoutTasks(const base::Context& ctx);

  // ---- bucket look-ups ------------------------------------------------------------------

  base::Error getDstBucketEntry();
  base::Result<std::string> getDstBucketUpHosts();
  base::Result<BucketRegion> getBucketRegionFromServer(const std::string& bucket);
  base::Result<std::string> getBucketUpHostsFromServer(const std::string& bucket);
  base::Result<std::string> getBucketRsHostsFromServer(const std::string& bucket);

  // ---- state, for the program and tests --------------------------------------------------

  const model::Config& config() const { return conf_; }
  // The resource hosts chosen at set-up.
  const std::vector<std::string>& rsHosts() const { return rsHosts_; }
  const std::string& dstUpHosts() const { return dstUpHosts_; }
  const std::string& dstItblStr() const { return dstItblStr_; }
  const std::shared_ptr<source::TaskQueue>& queue() const { return inputChan_; }
  model::ProgressRecorder& recorder() { return *recorder_; }
  size_t HandedOutCount() const;
  size_t TimeoutCount() const;

 private:
  friend base::Result<std::unique_ptr<Scheduler>> NewScheduler(model::Config conf, Services services);
  Scheduler(model::Config conf, Services services);

  int64_t NowNanos() const;
  // Existence check and download URL of a task about to go out (outside every lock).
  void Prepare(const xlog::LoggerPtr& xl, const base::Context& reqCtx, model::TaskInfo* task);
  // Writes file_exists and download_url back into the shared record while it is handed out
  // with status 0.
  void StorePrepared(const model::TaskInfo& task);
  // Puts a handed-out status-0 task into the timeout set.
  void ToTimeoutSet(int64_t index);
  // Ends a hand-out whose client went away before its reply: the task goes to the timeout set
  // and the answer is RequestAbnormalEnd.
  base::Error Abort(const xlog::LoggerPtr& xl, const base::Context& reqCtx, int64_t index);
  // The next task of the queue for a request: waits until one comes, the queue is closed, the
  // request ends or the hand-out stops (then kCanceled).
  source::TaskQueue::PopStatus PopTask(const base::Context& reqCtx, model::TaskInfo* task);

  model::Config conf_;
  Services services_;
  base::Clock* clock_;

  mutable std::shared_mutex taskInfosLock_;
  std::unordered_map<int64_t, std::shared_ptr<model::TaskInfo>> taskInfos_;
  mutable std::shared_mutex timeoutTasksLock_;
  std::map<int64_t, std::shared_ptr<model::TaskInfo>> timeoutTasks_;

  std::shared_ptr<source::TaskQueue> inputChan_;
  std::unique_ptr<source::Source> source_;
  std::unique_ptr<model::ProgressRecorder> recorder_;  // the processed set and the progress

  std::chrono::seconds dumpProgressInterval_{0}, workerReportTimeout_{0};
  std::chrono::seconds persistProcessedTaskInterval_{0}, detectTimeoutTaskInterval_{0};

  BucketRecord dstBucketEntry_;
  std::string dstItblStr_;
  std::string dstUpHosts_;
  int64_t taskCount_ = 0;
  std::vector<std::string> rsHosts_;
  StatFunc rsStat_;

  base::Context loopsCtx_;
  base::CancelFunc stopLoops_;
  std::vector<std::jthread> loops_;
  base::Context handOutCtx_;  // ends when the hand-out stops
  base::CancelFunc stopHandOut_;

  // The stop's gate of "/report": closed once the drain is over; reports being applied are
  // counted, so the last persist pass runs after every report answered 200.
  std::mutex reportGateMu_;
  std::condition_variable reportGateCv_;  // a report applied, or one ended
  std::optional<std::chrono::steady_clock::time_point> stopStarted_;
  bool reportsClosed_ = false;
  int reportsInProgress_ = 0;
};

// A number in base 36 with lower-case digits.
std::string FormatBase36(uint64_t v);

}  // namespace vamu::scheduler
