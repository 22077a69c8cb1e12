#include "vamuimport/scheduler/service.h"

#include <utility>

#include "foundation/log/log.h"
#include "vamuimport/scheduler/routes.h"

namespace vamu::scheduler {

base::http::ServerConfig SchedulerServerConfig(const std::string& addr, const std::string& token) {
  // Workers send small requests at once; no time limit past the request itself: "/acquire"
  // waits for the listing as long as it takes.
  base::http::ServerConfig sc = base::http::StrictServerConfig(addr);
  sc.maxBodyBytes = MaxReportBodyBytes;
  // Bodies held at once: the bytes of sixteen of the largest reports (each costs up to about twice
  // its size while it is read), so callers cannot fill the memory; a request refused on its head
  // holds none.
  sc.maxHeldBodyBytes = MaxHeldReportBytes;
  // Refused on their heads, before any of their bodies is read: requests a web page can send,
  // and with a token, those without it.
  sc.admit = SchedulerAdmission(token);
  sc.errorLog = [](std::string_view line) { log::Errorf("{}", line); };
  return sc;
}

base::Result<std::unique_ptr<SchedulerService>> SchedulerService::Create(model::Config conf, Services services) {
  auto [s, err] = NewScheduler(std::move(conf), std::move(services));
  if (err) return err;
  std::unique_ptr<SchedulerService> svc(new SchedulerService());
  svc->scheduler_ = std::move(s);
  return svc;
}

base::Error SchedulerService::Start() {
  const model::Config& c = scheduler_->config();
  mux_ = std::make_shared<base::http::ServeMux>();
  if (base::Error e = RegisterRoutes(*mux_, *scheduler_)) return e;
  const std::string addr = c.bind_host.empty() ? std::string(DefaultBindHost) : c.bind_host;
  if (c.scheduler_token.empty() && ListensBeyondLoopback(addr)) {
    log::Warnf("Scheduler : {} is reachable beyond loopback and scheduler_token is not set: any caller can take "
               "tasks with the destination keys and report results",
               addr);
  }

  server_ = std::make_unique<base::http::Server>(SchedulerServerConfig(addr, c.scheduler_token), mux_);
  if (base::Error e = server_->Listen()) return e;
  // The listing and loops start only once the address is ours: a scheduler that cannot listen
  // ends before it has read anything from the source.
  scheduler_->Run();
  log::Info("vamuimport scheduler is running at", addr);
  return nullptr;
}

SchedulerService::~SchedulerService() {
  if (server_) server_->Close();
  server_.reset();
}

base::Error SchedulerService::Serve() {
  if (!server_) return base::NewError("scheduler: Serve before a successful Start");
  return server_->Serve();
}

void SchedulerService::Shutdown() {
  if (server_) server_->Close();
}

std::string SchedulerService::Addr() const { return server_->Addr(); }

}  // namespace vamu::scheduler
