// The scheduler role: builds and starts the scheduler, installs its routes on a router of its
// own and serves them on bind_host. The program runs Start and then Serve on the scheduler's
// thread; the object lives for the rest of the process (tests destroy it, which stops the
// server and the scheduler's loops).
//
// The server's clients must be quick with their requests (heads within 10 s, whole requests
// within 60 s) but a hand-out may wait long for the listing, so handlers have no time limit (a
// reply the client takes no byte of for 60 s ends its connection); request bodies are limited to
// MaxReportBodyBytes each and MaxHeldReportBytes at once. Requests a web page can send, and with
// scheduler_token set those without it, are refused on their heads.
//
// Threads: Start and Serve on one thread; Addr and Shutdown from any.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "vamuimport/model/config.h"
#include "vamuimport/scheduler/scheduler.h"
#include "vamuimport/scheduler/services.h"

namespace vamu::scheduler {

// Where the scheduler listens when bind_host is empty: every interface, port 80.
inline constexpr std::string_view DefaultBindHost = ":80";

// The settings of the scheduler's HTTP server on addr (its errors go to the log), admitting
// requests by SchedulerAdmission with token (empty: none).
base::http::ServerConfig SchedulerServerConfig(const std::string& addr, const std::string& token = "");

class SchedulerService {
 public:
  // NewScheduler with the configuration and services; its error comes back (the program then
  // ends with "NewScheduler failed: " and it).
  static base::Result<std::unique_ptr<SchedulerService>> Create(model::Config conf, Services services);
  // The routes (guarded by scheduler_token when set), a listener on bind_host (DefaultBindHost
  // when empty), then Run; a failed listen comes back as an error before anything runs. Logs
  // "vamuimport scheduler is running at" and the address, and a warning when the routes are
  // reachable beyond loopback without a token.
  base::Error Start();
  ~SchedulerService();

  // Serves until the server fails or is shut down; returns why.
  base::Error Serve();
  // Stops the server: Serve returns.
  void Shutdown();
  // The bound address ("127.0.0.1:40123").
  std::string Addr() const;
  Scheduler& scheduler() { return *scheduler_; }

 private:
  SchedulerService() = default;
  std::unique_ptr<Scheduler> scheduler_;
  std::shared_ptr<base::http::ServeMux> mux_;
  std::unique_ptr<base::http::Server> server_;
};

}  // namespace vamu::scheduler
