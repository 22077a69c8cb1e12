// The program's entry: the version command, the command line, the configuration, the log level
// and the roles.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>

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
#include "vamuimport/model/config.h"
#include "vamuimport/model/config_check.h"
#include "vamuimport/web/web.h"
#include "vamuimport/worker/upload.h"
#include "vamuimport/worker/worker.h"

namespace {

using namespace vamu;

[[noreturn]] void Usage(int status) {
  std::fprintf(stderr, "Usage of vamuimport:\n  -f string\n    \tconf file (default \"vamuimport.conf\")\n");
  std::exit(status);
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

}  // namespace

int main(int argc, char** argv) {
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

  const bool runWorker = conf.mode == 0 || !conf.is_scheduler;
  const bool runScheduler = conf.mode == 0 || conf.is_scheduler;
  std::promise<base::Error> listenErr;
  std::future<base::Error> failed = listenErr.get_future();
  if (runScheduler && runWorker) {
    // The worker holds the main thread; a scheduler server that cannot listen, or stops, ends
    // the process as in the scheduler-only role (a worker without its scheduler would ask for
    // ever). The worker starts once the server listens, so its first acquire is not refused.
    std::promise<void> listening;
    std::future<void> ready = listening.get_future();
    const std::string bindHost = conf.bind_host;
    entry::StartSchedulerThread(
        conf, [bindHost](base::Error e) { log::Fatal(entry::ServerFailedText(bindHost, e)); },
        [&listening] { listening.set_value(); });
    ready.wait();
  } else if (runScheduler) {
    entry::StartSchedulerThread(conf, [&listenErr](base::Error e) { listenErr.set_value(std::move(e)); });
  }
  if (runWorker) {
    if (!runScheduler) {
      if (base::Error err = model::CheckSchedulerAddr(conf.scheduler_addr)) log::Fatal{err};
    }
    worker::Options opts;
    opts.transfer = worker::NewUploadTransfer();
    std::unique_ptr<worker::Worker> w = worker::NewWorker(conf, std::move(opts));
    web::Config wc;
    wc.BindAddr = conf.web_bind_host;
    wc.WorkerMetrics = w->resources().metrics;
    web::Load(wc);
    w->Run();
  }
  log::Fatal(entry::ServerFailedText(conf.bind_host, failed.get()));
}
