// The scheduler's hand-out ("/acquire"), reports ("/report") and progress view ("/progress").
#include <utility>

#include "base/text.h"
#include "foundation/errors/errors.h"
#include "foundation/httputil/httputil.h"
#include "foundation/log/log.h"
#include "vamuimport/scheduler/scheduler.h"

namespace vamu::scheduler {

const base::Error& ErrAllDone() {
  static const base::Error err = httputil::NewError(400, "all tasks have been assign");
  return err;
}

const base::Error& RequestAbnormalEnd() {
  static const base::Error err = httputil::NewError(499, "request is abnormal end");
  return err;
}

const base::Error& ErrStopping() {
  static const base::Error err = httputil::NewError(503, "scheduler is stopping");
  return err;
}

base::Error AcquireEnv::OpenEnv(void* rcvr, base::http::ResponseWriter** w, base::http::Request* req) {
  scheduler = static_cast<Scheduler*>(rcvr);
  W = *w;
  Req = req;
  return nullptr;
}

void AcquireEnv::CloseEnv() {
  if (handedOut == 0) return;
  // Delivery is judged by the write alone: a client that reads its reply and then closes its
  // connection has its task, however soon it closes.
  W->OnWritten([s = scheduler, index = handedOut](const base::Error& err) {
    if (!err) return;
    log::Warnf("Scheduler : the reply of task {} did not reach the worker: {}", index, err);
    s->Undelivered(index);
  });
}

base::Result<model::TaskInfo> Scheduler::WsAcquire(AcquireEnv* env) {
  xlog::LoggerPtr xl = xlog::New(*env->W, *env->Req);
  auto result = getTask(xl, env->Req->context(), env->Req->header.Get("User-Agent"));
  if (!result.err) env->handedOut = result.value.result.index;
  return result;
}

base::Result<model::TaskInfo> Scheduler::getTask(const xlog::LoggerPtr& xl, const base::Context& reqCtx,
                                                 std::string_view userAgent) {
  const int64_t now = NowNanos();
  auto stopping = [&] {
    xl->Info(ErrStopping()->text());
    return ErrStopping();
  };
  if (handOutCtx_.Done()) return stopping();

  if (std::optional<model::TaskInfo> task = acquireTimeoutTask(now)) {
    Prepare(xl, reqCtx, &*task);
    StorePrepared(*task);
    if (reqCtx.Done()) return Abort(xl, reqCtx, task->result.index);
    return std::move(*task);
  }

  model::TaskInfo task;
  const source::TaskQueue::PopStatus popped = PopTask(reqCtx, &task);
  // A task taken as the hand-out stopped is not handed out: the next run lists it again.
  if (handOutCtx_.Done()) return stopping();
  switch (popped) {
    case source::TaskQueue::PopStatus::kCanceled:
      xl->Infof("{} detail:{}", RequestAbnormalEnd()->text(), reqCtx.Err());
      return RequestAbnormalEnd();
    case source::TaskQueue::PopStatus::kClosed:
      xl->Info(ErrAllDone()->text());
      return ErrAllDone();
    case source::TaskQueue::PopStatus::kItem:
      break;
  }
  task = convertSourceTask(std::move(task));
  // Both come from the request's headers: cut, so that what the hand-out adds stays within the
  // room the start left for it (model::HandOutRoomBytes).
  task.result.req_id = base::CutText(xl->ReqId(), model::MaxHandOutTextBytes);
  task.last_report_time = now;
  task.result.worker_ua = base::CutText(userAgent, model::MaxHandOutTextBytes);
  Prepare(xl, reqCtx, &task);
  {
    std::unique_lock lk(taskInfosLock_);
    taskInfos_[task.result.index] = std::make_shared<model::TaskInfo>(task);
  }
  if (reqCtx.Done()) return Abort(xl, reqCtx, task.result.index);
  return task;
}

source::TaskQueue::PopStatus Scheduler::PopTask(const base::Context& reqCtx, model::TaskInfo* task) {
  auto [waitCtx, endWait] = base::WithCancel(reqCtx);
  base::CancelGuard guard(endWait);
  std::optional<uint64_t> onStop = handOutCtx_.OnDone(endWait);
  if (!onStop) return source::TaskQueue::PopStatus::kCanceled;
  const source::TaskQueue::PopStatus popped = inputChan_->Pop(waitCtx, task);
  handOutCtx_.RemoveOnDone(*onStop);
  return popped;
}

void Scheduler::StopHandingOut() {
  {
    std::lock_guard g(reportGateMu_);
    if (!stopStarted_) stopStarted_ = std::chrono::steady_clock::now();
  }
  stopHandOut_();
}

base::Error Scheduler::Abort(const xlog::LoggerPtr& xl, const base::Context& reqCtx, int64_t index) {
  // The client went away while its task was prepared: no reply goes out, so the task goes back
  // here and only here, and the next worker that asks gets it.
  xl->Infof("{} detail:{}", RequestAbnormalEnd()->text(), reqCtx.Err());
  ToTimeoutSet(index);
  return RequestAbnormalEnd();
}

model::TaskInfo Scheduler::convertSourceTask(model::TaskInfo task) const {
  task.src_endpoint = conf_.src.src_endpoint;
  task.result.host = conf_.src.src_host;
  task.src_bucket = conf_.src.src_bucket;
  task.status = model::UnknownStatus;
  task.dst_up_hosts = dstUpHosts_;
  task.dst_bucket_region = dstBucketEntry_.region;
  task.dst_bucket_itbl = dstItblStr_;
  task.dst_access_key = conf_.dst_access_key;
  task.dst_secret_key = conf_.dst_secret_key;
  task.dst_bucket = conf_.dst_bucket;
  task.insert_only = conf_.insert_only;
  task.need_check_md5 = conf_.need_check_md5;
  task.dst_file_type = conf_.dst_file_type;
  task.result.src_key = task.result.key;
  if (!conf_.dst_prefix.empty()) task.result.key = conf_.dst_prefix + task.result.key;
  return task;
}

bool Scheduler::checkFileExistence(const xlog::LoggerPtr& xl, const base::Context& reqCtx, const std::string& bucket,
                                   const std::string& key) {
  auto [ctx, cancel] = base::WithTimeout(reqCtx, ExistenceCheckTimeout);
  base::CancelGuard guard(cancel);
  base::Error err = rsStat_(ctx, xl, bucket, key);
  if (!err) return true;
  int code = errors::HttpCodeOf(err).first;
  if (code == 631 || code == 612) return false;
  xl->Errorf("failed to call rs stat. resp code: {}, err: {}", code, err);
  return false;
}

void Scheduler::Prepare(const xlog::LoggerPtr& xl, const base::Context& reqCtx, model::TaskInfo* task) {
  task->file_exists = conf_.insert_only && checkFileExistence(xl, reqCtx, conf_.dst_bucket, task->result.key);
  source_->MakeTaskDownloadUrl(task);
}

void Scheduler::StorePrepared(const model::TaskInfo& task) {
  std::unique_lock lk(taskInfosLock_);
  auto it = taskInfos_.find(task.result.index);
  if (it == taskInfos_.end() || it->second->status != model::UnknownStatus) return;
  it->second->file_exists = task.file_exists;
  it->second->result.download_url = task.result.download_url;
}

std::optional<model::TaskInfo> Scheduler::acquireTimeoutTask(int64_t now) {
  {
    std::shared_lock lt(timeoutTasksLock_);
    if (timeoutTasks_.empty()) return std::nullopt;
  }
  // The handed-out set's lock is held from taking the task to renewing its time, so that a
  // detection pass (which reads the times under it) cannot put the task back in between.
  std::unique_lock lk(taskInfosLock_);
  for (;;) {
    std::shared_ptr<model::TaskInfo> timedOut;
    {
      std::unique_lock lt(timeoutTasksLock_);
      if (timeoutTasks_.empty()) return std::nullopt;
      auto first = timeoutTasks_.begin();
      timedOut = std::move(first->second);
      timeoutTasks_.erase(first);
    }
    auto it = taskInfos_.find(timedOut->result.index);
    // Finished after it timed out (or replaced): drop it and take the next one.
    if (it == taskInfos_.end() || it->second != timedOut || timedOut->status != model::UnknownStatus) continue;
    timedOut->last_report_time = now;
    return *timedOut;
  }
}

void Scheduler::ToTimeoutSet(int64_t index) {
  std::shared_lock lk(taskInfosLock_);
  auto it = taskInfos_.find(index);
  if (it == taskInfos_.end() || it->second->status != model::UnknownStatus) return;
  std::unique_lock lt(timeoutTasksLock_);
  timeoutTasks_.emplace(index, it->second);
}

void Scheduler::Undelivered(int64_t index) { ToTimeoutSet(index); }

base::Error Scheduler::RpcReport(const ReportBody& body, rpcutil::Env* env) {
  return report(xlog::New(*env->W, *env->Req), body.tasks);
}

base::Result<model::CombineSortedProgress> Scheduler::WsProgress(rpcutil::Env* env) {
  return progress(xlog::New(*env->W, *env->Req));
}

base::Error Scheduler::report(const xlog::LoggerPtr& xl, const Reports& reports) {
  {
    std::lock_guard g(reportGateMu_);
    if (reportsClosed_) {
      xl->Info(ErrStopping()->text());
      return ErrStopping();
    }
    ++reportsInProgress_;
  }
  // Leaves the gate however the report ends; a stop waiting for the drain looks again.
  struct Leave {
    Scheduler& s;
    ~Leave() {
      std::lock_guard g(s.reportGateMu_);
      --s.reportsInProgress_;
      s.reportGateCv_.notify_all();
    }
  } leave{*this};
  for (const auto& [number, task] : reports) {
    xl->Debug("report", number);
    syncTaskStatus(task);
  }
  return nullptr;
}

void Scheduler::syncTaskStatus(const model::TaskInfo& reported) {
  std::unique_lock lk(taskInfosLock_);
  auto it = taskInfos_.find(reported.result.index);
  if (it == taskInfos_.end() || it->second->status != model::UnknownStatus) return;
  model::TaskInfo& stored = *it->second;
  stored.status = reported.status;
  stored.status_code = reported.status_code;
  stored.result.server_hash = reported.result.server_hash;
  stored.result.server_md5 = reported.result.server_md5;
  stored.result.error = reported.result.error;
  stored.result.parts = reported.result.parts;
  stored.result.md5 = reported.result.md5;
  stored.result.hash = reported.result.hash;
  stored.last_report_time = NowNanos();
  if (stored.status == model::UnknownStatus) return;
  // Finished: the record moves to the processed set and leaves the table (a timed-out entry
  // that still shares it is dropped, as it is no longer in the table).
  recorder_->AddProcessed(std::move(stored));
  taskInfos_.erase(it);
}

model::CombineSortedProgress Scheduler::progress(const xlog::LoggerPtr& xl) {
  model::CombineSortedProgress copy = recorder_->Snapshot();
  xl->Debug("progress", copy);
  return copy;
}

}  // namespace vamu::scheduler
