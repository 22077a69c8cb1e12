/*
 * Runs the scheduler on a detached thread and lets other threads stop it through a shared
 * SchedulerRole. A stop may arrive before the scheduler serves, so stopping_ remembers it and
 * Serving applies it when it sets svc_; mu_ keeps the two from interleaving. onServerEnd receives
 * the error of a failed Start, or else the result of Serve.
 */
#include "vamuimport/entry/scheduler_role.h"

#include <thread>
#include <utility>

#include "foundation/log/log.h"
#include "vamuimport/scheduler/platform.h"
#include "vamuimport/scheduler/service.h"

namespace vamu::entry {

void SchedulerRole::StopHandingOut() {
  std::lock_guard g(mu_);
  stopping_ = true;
  if (svc_) svc_->scheduler().StopHandingOut();
}

void SchedulerRole::Stop() {
  // Held throughout, so that the scheduler cannot start serving half-way.
  std::lock_guard g(mu_);
  stopping_ = true;
  if (svc_) svc_->scheduler().Stop();
}

void SchedulerRole::Serving(scheduler::SchedulerService* svc) {
  std::lock_guard g(mu_);
  svc_ = svc;
  if (stopping_) svc->scheduler().StopHandingOut();
}

std::shared_ptr<SchedulerRole> StartSchedulerThread(model::Config conf, std::function<void(base::Error)> onServerEnd,
                                                    std::function<void()> onListening) {
  auto role = std::make_shared<SchedulerRole>();
  std::thread([role, conf = std::move(conf), onServerEnd = std::move(onServerEnd),
               onListening = std::move(onListening)]() mutable {
    auto [created, err] = scheduler::SchedulerService::Create(std::move(conf), scheduler::PlatformServices());
    if (err) log::Fatal("NewScheduler failed: ", err);
    // The scheduler's loops and listing live as long as the process, whatever happens to its server.
    scheduler::SchedulerService* svc = created.release();
    // A failed start returns before Serving, so svc_ stays null and later stop calls on the role
    // only set the flag.
    if (base::Error e = svc->Start()) return onServerEnd(std::move(e));
    // Comes before onListening, so a stop already requested takes effect before listening is
    // announced.
    role->Serving(svc);
    if (onListening) onListening();
    onServerEnd(svc->Serve());
  }).detach();
  return role;
}

std::string ServerFailedText(const std::string& bindHost, const base::Error& err) {
  // An empty bindHost is shown as DefaultBindHost, so the text still names an address.
  const std::string addr = bindHost.empty() ? std::string(scheduler::DefaultBindHost) : bindHost;
  return "scheduler failed to listen and serve on " + addr + ": " + base::ErrText(err);
}

}  // namespace vamu::entry
