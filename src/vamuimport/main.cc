// The program's entry: the version command, the command line, the configuration, the log level
// and the roles.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "base/context.h"
#include "foundation/config/config.h"
#include "foundation/log/log.h"
#include "foundation/version/version.h"
#include "rpc/autoua/autoua.h"
#include "rpc/startup/startup.h"
#include "storage/conf/conf.h"
#include "storage/legacy/v7log.h"
#include "storage/conf/v7conf.h"
#include "vamuimport/entry/diagnostics.h"
#include "vamuimport/entry/scheduler_role.h"
#include "vamuimport/entry/stop_signals.h"
#include "vamuimport/model/config.h"
#include "vamuimport/model/config_check.h"
#include "vamuimport/web/web.h"
#include "vamuimport/worker/upload.h"
#include "vamuimport/worker/worker.h"

namespace {

using namespace vamu;

// Ends the process as a fatal line does, without static destructors: the user-agent timer and
// the diagnostics listener run on threads of their own by now and still use process-wide values.
[[noreturn]] void Usage(int status) {
  std::fprintf(stderr, "Usage of vamuimport:\n  -f string\n    \tconf file (default \"vamuimport.conf\")\n");
  std::fflush(nullptr);
  ::_exit(status);
}

// The file name of "-f" ("-f name", "-f=name", also with "--"); the default when absent.
std::string ConfFile(int argc, char** argv) {
  std::string file = "vamuimport.conf";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-h" || a == "-help") Usage(0);
    if (a == "-f") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -f\n");
        Usage(2);
      }
      file = argv[++i];
    } else if (a.starts_with("-f=")) {
      file = std::string(a.substr(3));
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "flag provided but not defined: %s\n", argv[i]);
      Usage(2);
    } else {
      break;  // the first non-flag argument ends the flags
    }
  }
  return file;
}

// How long a stop waits for the worker's loops to end: a transfer that does not heed the stop,
// or a report that its scheduler does not answer, is left behind after that.
constexpr std::chrono::seconds kWorkerStopGrace{10};

// A one-time event that the main thread waits for, unless the stop comes first.
class Event {
 public:
  void Set() {
    std::lock_guard g(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // True once set; false when stop ended first.
  bool WaitUnless(const base::Context& stop) {
    std::unique_lock lk(mu_);
    return stop.Wait(cv_, lk, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

void WaitForStop(const base::Context& stop) {
  Event never;
  never.WaitUnless(stop);
}

// Runs the worker until the stop, then waits for its loops to end, at most kWorkerStopGrace.
// The worker's thread holds the worker: loops left behind after that wait still run on it while
// the process ends.
void RunWorkerUntil(std::shared_ptr<worker::Worker> w, const base::Context& stop) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  std::thread([w = std::move(w), stop, ended] {
    w->RunUntil(stop);
    ended->set_value();
  }).detach();
  WaitForStop(stop);
  if (done.wait_for(kWorkerStopGrace) == std::future_status::timeout) {
    log::Warnf("worker : not every executor ended within {}s of the stop; their tasks are not reported",
               kWorkerStopGrace.count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM and SIGINT go to the stop watcher alone: blocked before any thread starts, so that
  // every thread inherits the mask.
  entry::BlockStopSignals();
  // The version command answers before anything else runs; then the in-house packages'
  // start-up.
  version::Startup(argc, argv);
  startup::Run();
  reqid7::pid();  // the older upload client's start-up value
  // Start-up steps of the client libraries, in their order: each writes its user agent; the
  // program's own user agent goes between the two and replaces the second a second later (its
  // timer is never stopped).
  conf::Startup();
  autoua::Startup(argc > 0 ? argv[0] : "").detach();
  v7conf::Startup();
  entry::StartDiagnostics(argc, argv);
  const std::string file = ConfFile(argc, argv);
  log::Info("Use the config file of ", file);
  model::Config conf;
  if (base::Error err = config::LoadExWithoutDecrypt(conf, file)) log::Fatal("config.Load failed: ", err);
  log::SetOutputLevel(conf.debug_level);
  // Hosts that are not URLs end the start here, before any role listens or runs.
  if (base::Error err = model::CheckHostKeys(conf)) log::Fatal{err};

  const bool runWorker = conf.mode == 0 || !conf.is_scheduler;
  const bool runScheduler = conf.mode == 0 || conf.is_scheduler;
  base::Context stop;
  base::CancelFunc requestStop;
  std::tie(stop, requestStop) = base::WithCancel(base::Context());
  std::shared_ptr<entry::SchedulerRole> scheduler;
  Event listening;
  if (runScheduler) {
    // A scheduler server that cannot listen, or stops, ends the process, in mode 0 too (a worker
    // without its scheduler would ask for ever).
    const std::string bindHost = conf.bind_host;
    scheduler = entry::StartSchedulerThread(
        conf, [bindHost](base::Error e) { log::Fatal(entry::ServerFailedText(bindHost, e)); },
        [&listening] { listening.Set(); });
  }
  // The first signal stops the hand-out at once and wakes the main thread for the rest.
  entry::WatchStopSignals([scheduler, requestStop](int) {
    if (scheduler) scheduler->StopHandingOut();
    requestStop();
  });

  // The worker starts once the scheduler of its process listens, so its first acquire is not
  // refused. It is never destroyed: the process ends under it (see RunWorkerUntil).
  std::shared_ptr<worker::Worker> theWorker;
  if (runWorker && (!runScheduler || listening.WaitUnless(stop))) {
    worker::Options opts;
    opts.transfer = worker::NewUploadTransfer();
    theWorker = worker::NewWorker(conf, std::move(opts));
    web::Config wc;
    wc.BindAddr = conf.web_bind_host;
    wc.WorkerMetrics = theWorker->resources().metrics;
    web::Load(wc);
    RunWorkerUntil(theWorker, stop);
  } else {
    WaitForStop(stop);
  }
  // The worker has stopped taking tasks; the scheduler writes what its workers finished.
  if (scheduler) scheduler->Stop();
  log::Info("vamuimport stopped");
  // As a fatal line ends the process: threads still run and use process-wide values.
  std::fflush(nullptr);
  ::_exit(0);
}
