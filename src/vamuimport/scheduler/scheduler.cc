// The scheduler's set-up, start, background loops and bucket look-ups. The hand-out, reports and
// progress view are in handout.cc.
#include "vamuimport/scheduler/scheduler.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/errors/errors.h"
#include "foundation/log/log.h"
#include "rpc/lb/client.h"
#include "storage/conf/conf.h"
#include "vamuimport/api/endpoint.h"
#include "vamuimport/model/config_check.h"
#include "vamuimport/model/hosts.h"
#include "vamuimport/source/factory.h"

namespace vamu::scheduler {

namespace {

std::vector<std::string> SplitHosts(std::string_view list) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    if (end > pos) out.emplace_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string JoinHosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (const auto& h : hosts) {
    if (!out.empty()) out += ',';
    out += h;
  }
  return out;
}

// The service's hosts as a client will take them (list split at commas): one that is not a URL
// makes the whole list unusable, with a warning naming it.
base::Error CheckServiceHosts(std::string_view what, const std::string& bucket, std::string_view list) {
  base::Error err = lb::CheckHosts(SplitHosts(list));
  if (!err) return nullptr;
  err = base::Wrap(err, fmt::format("{} hosts of bucket({}) from the bucket-configuration service", what, bucket));
  log::Warnf("Scheduler : {}", err);
  return err;
}

// A loop's thread: an escaping exception (a panic of the progress merge) ends the process, as
// an unhandled failure of a background loop must not leave a scheduler that silently stopped
// recording.
template <class F>
std::jthread StartLoop(std::string_view name, F body) {
  return std::jthread([name, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      log::Fatalf("Scheduler : {} loop failed: {}", name, e.what());
    }
  });
}

}  // namespace

bool rsShouldRetry(int code, const base::Error& err) {
  if (!err && code == 200) return false;
  if (code >= 400 && code < 500) return false;
  return code != 631 && code != 612;
}

std::string FormatBase36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  }
  return out;
}

base::Result<std::unique_ptr<Scheduler>> NewScheduler(model::Config conf, Services services) {
  if (!services.fetchBucket || !services.bucketRegions || !services.newResourceClient) {
    return base::NewError("NewScheduler: the platform's clients are not set");
  }
  // Steps 1 to 3 and 5 to 11: checks, defaults and limits of the scheduler's configuration.
  if (base::Error err = model::ApplySchedulerConfig(conf)) return err;
  if (!services.newSource) services.newSource = source::New;
  if (!services.clock) services.clock = &base::RealClock();

  // The sets, the queue and the intervals (steps 4, 8, 13), then the source (step 12).
  std::unique_ptr<Scheduler> s(new Scheduler(std::move(conf), std::move(services)));
  s->source_ = s->services_.newSource(s->conf_.src);
  s->source_->CheckSource();

  // Resource hosts: configured, else learnt from the bucket-configuration service, else the
  // default host.
  const model::Config& c = s->conf_;
  std::string rs = model::ValidateHost(c.src.use_https, c.rs_host);
  if (rs.empty()) {
    auto [hosts, err] = s->getBucketRsHostsFromServer(c.dst_bucket);
    if (!err && !hosts.empty()) rs = std::move(hosts);
  }
  if (rs.empty()) rs = conf::RS_HOST();
  s->rsHosts_ = SplitHosts(rs);
  s->rsStat_ = s->services_.newResourceClient(c, s->rsHosts_);
  return s;
}

Scheduler::Scheduler(model::Config conf, Services services)
    : conf_(std::move(conf)),
      services_(std::move(services)),
      clock_(services_.clock),
      inputChan_(std::make_shared<source::TaskQueue>(static_cast<size_t>(conf_.input_chan_size))),
      dumpProgressInterval_(conf_.dump_progress_intervals),
      workerReportTimeout_(conf_.worker_report_timeout),
      persistProcessedTaskInterval_(conf_.persist_processed_intervals),
      detectTimeoutTaskInterval_(conf_.detect_timeout_intervals) {
  model::ProgressRecorder::Options opts;
  opts.workDirs = conf_.work_dirs;
  opts.progressFileName = [this] { return source_->GetProgressFileName("progresses"); };
  opts.eigenvalue = [this] { return source_->GetEigenvalue(); };
  opts.clock = clock_;
  // An "http" source hands out the URLs of the user's key file (or src_endpoint and the key) as
  // they are; the other kinds sign theirs, and those signatures stay out of the result files.
  if (conf_.src.src_type == "http") opts.resultUrls = model::TaskInfo::UrlForm::kWhole;
  recorder_ = std::make_unique<model::ProgressRecorder>(std::move(opts));
  std::tie(loopsCtx_, stopLoops_) = base::WithCancel(base::Context());
  std::tie(handOutCtx_, stopHandOut_) = base::WithCancel(base::Context());
}

Scheduler::~Scheduler() {
  stopLoops_();
  inputChan_->Close();  // a listing thread blocked on a full queue gives up
  loops_.clear();       // joins
  source_.reset();      // its listing thread calls into the scheduler: it ends first
}

int64_t Scheduler::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
}

void Scheduler::Run() {
  if (base::Error err = getDstBucketEntry()) log::Fatal("get dst bucket info err :", err);
  source::ListingHooks hooks;
  // Every listed task (and every key-file line at the start) is held to what the hand-out
  // makes of it (getTask).
  hooks.handOut = [this](model::TaskInfo task) {
    task = convertSourceTask(std::move(task));
    source_->MakeTaskDownloadUrl(&task);
    return task;
  };
  // What the listing finds and cannot hand out is finished at once, failed, with the reason: a
  // result line like any other task's, and a number in the progress. The listing waits while as
  // many finished tasks await the next persist pass as the queue holds listed ones, or as many as
  // make ListingFailureRoomBytes when the task is large.
  hooks.failed = [this](const base::Context& ctx, model::TaskInfo task, int statusCode, std::string reason) {
    task = convertSourceTask(std::move(task));
    task.status = model::FailedStatus;
    task.status_code = statusCode;
    task.result.error = std::move(reason);
    (void)model::CheckReportable(task);  // cuts the reason as a report's error text is cut
    task.last_report_time = NowNanos();
    const model::Result& r = task.result;
    const size_t bytes = r.key.size() + r.src_key.size() + r.list_marker.size() + r.local_path.size() + 4096;
    const size_t room = std::clamp<size_t>(ListingFailureRoomBytes / bytes, 1, static_cast<size_t>(conf_.input_chan_size));
    return recorder_->AddListingFailure(ctx, std::move(task), room);
  };
  source_->UseListingHooks(std::move(hooks));
  auto [count, err] = source_->GetTaskCount();
  // With the whole chain: a failed key-file download wraps its cause.
  if (err) log::Fatal(errors::ChainText(err));
  taskCount_ = count;
  recorder_->initProgresses(taskCount_);

  log::Info("Scheduler : will start transfer job, the src type is ", conf_.src.src_type);
  source_->GetSourceBucket();
  model::CombineSortedProgress progress = recorder_->Snapshot();
  log::Infof("Scheduler : the dst bucket of Tovix is: {} in zone: {}, the taskCount is {} ", dstBucketEntry_.tbl,
             dstBucketEntry_.region, progress.task_count);

  loops_.push_back(StartLoop("detectTimeoutTasks", [this] { detectTimeoutTasks(loopsCtx_); }));
  loops_.push_back(StartLoop("persistProcessedTasks", [this] {
    recorder_->persistProcessedTasks(loopsCtx_, persistProcessedTaskInterval_);
  }));
  loops_.push_back(StartLoop("dumpTaskProgressToFile",
                             [this] { recorder_->dumpTaskProgressToFile(loopsCtx_, dumpProgressInterval_); }));

  source_->ListSource(progress.latest_offset, progress.latest_index, progress.latest_marker,
                      progress.first_all_scan_done, progress.latest_scan_time, inputChan_);
}

void Scheduler::Stop(std::chrono::milliseconds reportDrain) {
  StopHandingOut();
  {
    std::unique_lock lk(reportGateMu_);
    const auto until = *stopStarted_ + reportDrain;
    const size_t out = HandedOutCount();
    if (out > 0 && std::chrono::steady_clock::now() < until) {
      log::Infof("Scheduler : stopping: no more tasks are handed out; the reports of the {} tasks still out are "
                 "taken for up to {}s",
                 out, std::chrono::ceil<std::chrono::seconds>(until - std::chrono::steady_clock::now()).count());
    }
    reportGateCv_.wait_until(lk, until, [this] { return HandedOutCount() == 0; });
    // From now on "/report" answers ErrStopping; a report being applied ends first.
    reportsClosed_ = true;
    reportGateCv_.wait(lk, [this] { return reportsInProgress_ == 0; });
  }
  log::Info("Scheduler : stopping: no more tasks are handed out and no more reports are taken; the finished tasks "
            "are being recorded");
  // The loops end first, so that the last passes run alone.
  stopLoops_();
  loops_.clear();
  recorder_->roundPersistProcessedTasks();
  const bool dumped = !recorder_->roundDumpTaskProgressToFile();

  // What the next run does again: every task after the resume point that was handed out,
  // whether it finished (a range past the first) or not (still handed out).
  const model::CombineSortedProgress p = recorder_->Snapshot();
  int64_t finishedAfter = 0;
  for (const model::Progress& r : p.progresses) {
    if (r.from.result.index > p.latest_index) finishedAfter += r.to.result.index - r.from.result.index + 1;
  }
  const size_t stillOut = HandedOutCount();
  const size_t unrecorded = recorder_->ProcessedCount();
  std::string recorded = unrecorded == 0 ? std::string("every task reported finished is recorded")
                                         : fmt::format("{} tasks reported finished could not be recorded (see the "
                                                       "errors above)",
                                                       unrecorded);
  if (!dumped) recorded += ", and the progress file could not be written (see the errors above)";
  log::Infof("Scheduler : stopped: {}; the next run resumes after task {} and does again the {} tasks handed out "
             "after it ({} finished, {} not finished)",
             recorded, p.latest_index, finishedAfter + static_cast<int64_t>(stillOut), finishedAfter, stillOut);
}

void Scheduler::roundDetectTimeoutTasks() {
  const int64_t threshold =
      NowNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(workerReportTimeout_).count();
  std::shared_lock lk(taskInfosLock_);
  for (const auto& [index, task] : taskInfos_) {
    if (task->status != model::UnknownStatus || task->last_report_time > threshold) continue;
    std::unique_lock lt(timeoutTasksLock_);
    timeoutTasks_.emplace(index, task);
  }
}

void Scheduler::detectTimeoutTasks(const base::Context& ctx) {
  do {
    roundDetectTimeoutTasks();
  } while (clock_->Sleep(ctx, detectTimeoutTaskInterval_));
}

size_t Scheduler::HandedOutCount() const {
  std::shared_lock lk(taskInfosLock_);
  return taskInfos_.size();
}

size_t Scheduler::TimeoutCount() const {
  std::shared_lock lk(timeoutTasksLock_);
  return timeoutTasks_.size();
}

// ---- bucket look-ups ------------------------------------------------------------------------

base::Error Scheduler::getDstBucketEntry() {
  auto [record, err] = services_.fetchBucket(conf_);
  if (err) {
    log::Errorf("Scheduler : get dst bucket {} with err: {}", conf_.dst_bucket, err);
    return err;
  }
  dstBucketEntry_ = std::move(record);
  dstItblStr_ = FormatBase36(dstBucketEntry_.itbl);
  log::Infof("Scheduler : get dst bucket name: {}, region: {}", dstBucketEntry_.tbl, dstBucketEntry_.region);
  auto [hosts, herr] = getDstBucketUpHosts();
  if (herr) {
    log::Warnf("Scheduler : get dst bucket({}) up host err: {}", conf_.dst_bucket, herr);
  } else {
    dstUpHosts_ = std::move(hosts);
  }
  return nullptr;
}

base::Result<std::string> Scheduler::getDstBucketUpHosts() {
  const std::string& region = dstBucketEntry_.region;
  const auto& configured = model::ValidateRegionUpHostMap(conf_.src.use_https, conf_.region_up_host_map);
  if (auto it = configured.find(region); it != configured.end() && !it->second.empty()) return it->second;

  log::Debugf("can't get bucket({}) hosts from user config", conf_.dst_bucket);
  auto [hosts, err] = getBucketUpHostsFromServer(conf_.dst_bucket);
  if (!err && !hosts.empty()) return hosts;

  log::Debugf("can't get bucket({}) hosts from server error:{}", conf_.dst_bucket, err);
  const auto& builtIn = model::DefaultRegionUpHostMap();
  if (auto it = builtIn.find(region); it != builtIn.end() && !it->second.empty()) return it->second;

  log::Debugf("can't get bucket({}) hosts from inner map", conf_.dst_bucket);
  return base::NewError(fmt::format("can't get bucket({}) hosts with region({})", conf_.dst_bucket, region));
}

base::Result<BucketRegion> Scheduler::getBucketRegionFromServer(const std::string& bucket) {
  auto [regions, err] = services_.bucketRegions(conf_, bucket);
  if (err) return err;
  if (regions.empty()) return base::NewError("regions is empty");
  return regions.front();
}

base::Result<std::string> Scheduler::getBucketUpHostsFromServer(const std::string& bucket) {
  auto [region, err] = getBucketRegionFromServer(bucket);
  if (err) return err;
  std::vector<std::string> hosts = region.up.domains;
  hosts.insert(hosts.end(), region.up.old.begin(), region.up.old.end());
  std::string out = JoinHosts(hosts);
  // Workers normalise the list before they split it; blanks and empty entries fall out there.
  const std::string normalised = model::ValidateHost(conf_.src.use_https, out);
  if (normalised.empty()) return base::NewError("up hosts is empty");
  if (base::Error cerr = CheckServiceHosts("up", bucket, normalised)) return cerr;
  return out;
}

base::Result<std::string> Scheduler::getBucketRsHostsFromServer(const std::string& bucket) {
  auto [region, err] = getBucketRegionFromServer(bucket);
  if (err) return err;
  std::vector<std::string> hosts;
  for (const auto* group : {&region.rs.domains, &region.rs.old}) {
    for (const auto& h : *group) hosts.push_back(api::CreateEndPoint(conf_.src.use_https, h));
  }
  std::string out = JoinHosts(hosts);
  if (out.empty()) return base::NewError("rs hosts is empty");
  if (base::Error cerr = CheckServiceHosts("rs", bucket, out)) return cerr;
  return out;
}

}  // namespace vamu::scheduler
