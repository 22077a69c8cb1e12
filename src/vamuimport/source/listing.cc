/*
 * Runs a listing on a thread of its own and turns what it finds into numbered tasks. Rescan::Run
 * repeats a pass; the pass hands objects to Send or Fail, which number them and go on through
 * OfferListed to the queue or through RecordListingFailure to the failure hook. RunPagePass is
 * such a pass for paged listings and keeps its place in the Rescan's marker. A stop travels back
 * up as kStopped or false, and Run then returns without closing the queue.
 */
#include "vamuimport/source/listing.h"

#include <exception>
#include <utility>

#include "base/text.h"
#include "foundation/log/log.h"

namespace vamu::source {

void ListingThread::Start(std::function<void(const base::Context&)> body) {
  if (end_) log::Panic("listing thread started twice");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  // Held by the thread too, so the signal outlives a ListingThread destroyed from inside body,
  // where Join does not wait.
  end_ = std::make_shared<EndSignal>();
  std::thread([ctx = ctx, body = std::move(body), end = end_]() mutable {
    {
      std::lock_guard g(end->mu);
      end->id = std::this_thread::get_id();
    }
    try {
      body(ctx);
    } catch (const std::exception& e) {
      log::Fatal("listing thread ended by an exception: ", e.what());
    } catch (...) {
      log::Fatal("listing thread ended by an exception");
    }
    body = nullptr;  // what it holds is released before the owner hears of the end
    std::lock_guard g(end->mu);
    end->ended = true;
    end->cv.notify_all();
  }).detach();
}

void ListingThread::Stop() {
  if (cancel_) cancel_();
  Join();
}

void ListingThread::Join() {
  if (!end_) return;
  // Both id and ended are read under mu. Until the thread has stored its id, the field matches no
  // running thread, so an early Join waits.
  std::unique_lock lk(end_->mu);
  // A source released by its own listing thread cannot wait for itself.
  if (end_->id == std::this_thread::get_id()) return;
  end_->cv.wait(lk, [this] { return end_->ended; });
}

Offered OfferListed(const ListingHooks& hooks, TaskQueue& queue, const base::Context& ctx, model::TaskInfo task) {
  if (hooks.handOut) {
    if (base::Error err = model::CheckHandOutSize(hooks.handOut(task))) {
      const bool recorded = RecordListingFailure(hooks, ctx, std::move(task), model::InvalidArgs,
                                                 "the task cannot be handed out: " + err->text());
      return recorded ? Offered::kFailed : Offered::kStopped;
    }
  }
  return queue.Push(std::move(task), ctx) ? Offered::kQueued : Offered::kStopped;
}

bool RecordListingFailure(const ListingHooks& hooks, const base::Context& ctx, model::TaskInfo task, int statusCode,
                          std::string reason) {
  log::Warnf("the listing cannot hand out task {} ({}): {}", task.result.index,
             base::LogCut(task.result.local_path.empty() ? task.result.key : task.result.local_path),
             base::LogCut(reason));
  // Without a failed hook the failure is only logged and counts as recorded, so the listing goes
  // on.
  return !hooks.failed || hooks.failed(ctx, std::move(task), statusCode, std::move(reason));
}

Rescan::Rescan(const model::Src& src, std::chrono::seconds interval, base::Clock& clock,
               const base::Context& ctx, TaskQueue& queue, const ResumePoint& from, ListingHooks hooks)
    : src_(src), interval_(interval), clock_(clock), ctx_(ctx), queue_(queue), hooks_(std::move(hooks)),
      index_(from.index), marker_(from.marker) {
  if (!src_.is_incremental) return;
  notFirstScan_ = from.firstAllScanDone;
  nextStartScanTime_ = from.scanTime;
  // Only a first pass that has given out no number takes the present time; one resumed at index
  // 500, say, keeps the stored stamp.
  if (!notFirstScan_ && index_ == 0) nextStartScanTime_ = base::Time::Now(clock_);  // a new job
  // A first pass resumed after a restart keeps the stamp of the pass it continues.
  if (!notFirstScan_) firstAllScanTime_ = nextStartScanTime_;
}

void Rescan::Run(const std::function<bool(Rescan&)>& pass, const std::function<void()>& onDone) {
  for (;;) {
    if (rescanPass()) {
      // The first round of a process resumes at the stored marker; later rounds start afresh.
      if (scanTimes_ > 0) marker_.clear();
      startScanTime_ = nextStartScanTime_;
      // Taken before the pass lists anything, so a change made during it is still picked up by the
      // next one. With passes begun at 10:00, 10:20 and 10:40, the third skips objects older than
      // 10:20.
      nextStartScanTime_ = base::Time::Now(clock_);
    }
    if (!pass(*this)) return;
    if (!src_.is_incremental) {
      LogListingEnded(index_);
      if (onDone) onDone();
      queue_.Close();
      return;
    }
    notFirstScan_ = true;
    ++scanTimes_;
    log::Infof("sleep {} second before next scan", DurationText(interval_));
    if (!clock_.Sleep(ctx_, interval_)) return;
  }
}

void Rescan::Number(model::TaskInfo& task) {
  task.result.index = ++index_;
  if (!src_.is_incremental) return;
  if (notFirstScan_) {
    task.first_all_scan_done = true;
    task.last_scan_time = startScanTime_;
  } else {
    task.last_scan_time = firstAllScanTime_;
  }
}

Rescan::Sent Rescan::Send(model::TaskInfo task, const base::Time& objectTime) {
  if (ctx_.Done()) return Sent::kStopped;
  if (Skips(objectTime)) return Sent::kSkipped;
  Number(task);
  switch (OfferListed(hooks_, queue_, ctx_, std::move(task))) {
    case Offered::kQueued:
      return Sent::kSent;
    case Offered::kFailed:
      return Sent::kFailed;
    case Offered::kStopped:
      break;
  }
  // The task was neither queued nor recorded as failed, so its number is taken back; kSent and
  // kFailed keep theirs, and a skipped object never got one.
  --index_;
  return Sent::kStopped;
}

bool Rescan::Fail(model::TaskInfo task, int statusCode, std::string reason) {
  if (ctx_.Done()) return false;
  Number(task);
  return RecordListingFailure(hooks_, ctx_, std::move(task), statusCode, std::move(reason));
}

void LogListingEnded(int64_t lastIndex) { log::Infof("the listing has ended: its last task is task {}", lastIndex); }

std::string DurationText(std::chrono::seconds d) {
  int64_t s = d.count();
  std::string out = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  // For 3725 seconds, h is 1, m is 62 % 60 = 2 and sec is 5, giving "1h2m5s"; -90 gives "-1m30s".
  int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return out + fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return out + fmt::format("{}m{}s", m, sec);
  return out + fmt::format("{}s", sec);
}

bool RunPagePass(const model::Src& src, Rescan& rescan, const PageHooks& hooks) {
  log::Infof("ListBucket from bucket {} start from marker {} with prefix {},isIncremental {}", src.src_bucket,
             rescan.marker(), src.src_prefix, src.is_incremental);
  for (;;) {
    // Fresh on each try, so objects left by a failed request cannot be sent with the next answer.
    Page page;
    if (base::Error err = hooks.request(rescan.marker(), &page)) {
      log::Errorf("ListBucket from bucket {} start from marker {} with prefix {} err:{}", src.src_bucket,
                  rescan.marker(), src.src_prefix, err);
      // The rule sees the error before the pause; if it returns, the same marker is asked for
      // again.
      if (hooks.fatalRule) hooks.fatalRule(err);
      if (!rescan.clock().Sleep(rescan.ctx(), hooks.retryPause)) return false;
      continue;
    }
    int64_t sent = 0;
    for (ListedObject& obj : page.objects) {
      Rescan::Sent r = rescan.Send(std::move(obj.task), obj.time);
      if (r == Rescan::Sent::kStopped) return false;
      if (r == Rescan::Sent::kSent) ++sent;
    }
    log::Infof(log::FormatLoc(hooks.summaryFormat), page.truncated, page.objects.size(), sent);
    if (page.truncated && (page.nextMarker.empty() || page.nextMarker == rescan.marker())) {
      // The same page would come back for ever: take it as the end of the listing.
      log::Errorf("ListBucket from bucket {} start from marker {}: the page is truncated but gives no next marker; "
                  "the listing ends here",
                  src.src_bucket, rescan.marker());
      return true;
    }
    // Advanced only once the whole page has been offered, so a stop midway leaves the marker at
    // this page's start. The last page's marker is stored too, even an empty one; a later rescan
    // round clears it anyway.
    rescan.set_marker(std::move(page.nextMarker));
    if (!page.truncated) return true;
  }
}

}  // namespace vamu::source
