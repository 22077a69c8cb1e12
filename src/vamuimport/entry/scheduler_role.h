// The scheduler role of the program: the thread that builds, starts and serves the scheduler,
// and the handle through which the program stops it.
//
// Thread safety: StartSchedulerThread may be called once from any thread; onServerEnd and
// onListening run on the scheduler thread. A SchedulerRole may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "vamuimport/model/config.h"

namespace vamu::scheduler {
class SchedulerService;
}

namespace vamu::entry {

class SchedulerRole {
 public:
  // Ends the hand-out at once (Scheduler::StopHandingOut); a scheduler that is not serving yet
  // hands out nothing from the start. Does not wait.
  void StopHandingOut();
  // The orderly end of the scheduler (Scheduler::Stop): returns once the finished tasks and the
  // progress are written. A scheduler that is not serving yet has taken no report: nothing to
  // write, and it hands out nothing later.
  void Stop();

  // The scheduler thread's part: the scheduler now serves.
  void Serving(scheduler::SchedulerService* svc);

 private:
  std::mutex mu_;
  scheduler::SchedulerService* svc_ = nullptr;  // lives for the rest of the process once set
  bool stopping_ = false;
};

// Starts the scheduler thread with its own copy of the configuration: NewScheduler (a failure
// ends the process with "NewScheduler failed: " and the error), Run, the routes, and the HTTP
// server on bind_host. When the server cannot listen, or stops, its error goes to onServerEnd.
// The scheduler's loops and listing live on for the rest of the process whatever its server does.
// onListening, when given, runs on the scheduler thread once the server listens.
std::shared_ptr<SchedulerRole> StartSchedulerThread(model::Config conf, std::function<void(base::Error)> onServerEnd,
                                                    std::function<void()> onListening = {});

// The text of the line that reports the failed server on bindHost.
std::string ServerFailedText(const std::string& bindHost, const base::Error& err);

}  // namespace vamu::entry
