#include "vamuimport/entry/scheduler_role.h"

#include <thread>
#include <utility>

#include "foundation/log/log.h"
#include "vamuimport/scheduler/platform.h"
#include "vamuimport/scheduler/service.h"

namespace vamu::entry {

void StartSchedulerThread(model::Config conf, std::function<void(base::Error)> onServerEnd,
                          std::function<void()> onListening) {
  std::thread([conf = std::move(conf), onServerEnd = std::move(onServerEnd),
               onListening = std::move(onListening)]() mutable {
    auto [created, err] = scheduler::SchedulerService::Create(std::move(conf), scheduler::PlatformServices());
    if (err) log::Fatal("NewScheduler failed: ", err);
    // The scheduler's loops and listing live as long as the process, whatever happens to its server.
    scheduler::SchedulerService* svc = created.release();
    if (base::Error e = svc->Start()) return onServerEnd(std::move(e));
    if (onListening) onListening();
    onServerEnd(svc->Serve());
  }).detach();
}

std::string ServerFailedText(const std::string& bindHost, const base::Error& err) {
  const std::string addr = bindHost.empty() ? std::string(scheduler::DefaultBindHost) : bindHost;
  return "scheduler failed to listen and serve on " + addr + ": " + base::ErrText(err);
}

}  // namespace vamu::entry
