// The scheduler's HTTP routes "/acquire", "/report" and "/progress" on a router, made by the
// service framework from the scheduler's operations, and the admission of the scheduler's server
// that guards them: it refuses on their heads the requests a web page can send and, with a shared
// secret, the requests without it.
//
// Handlers run on the server's connection threads, many at once; the scheduler is safe for that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "vamuimport/model/task.h"
#include "vamuimport/scheduler/scheduler.h"

namespace vamu::scheduler {

// The largest request body the scheduler's server takes (the worker batches its heartbeats
// below it).
inline constexpr int64_t MaxReportBodyBytes = model::MaxReportBodyBytes;
// The most bytes of request bodies the scheduler's server holds at once.
inline constexpr uint64_t MaxHeldReportBytes = 256 << 20;

// Installs the three routes. The server's admission (SchedulerAdmission) guards them.
base::Error RegisterRoutes(base::http::ServeMux& mux, Scheduler& s);

// True when token is empty, or the request's "Authorization" is "Bearer " and token (compared in
// constant time).
bool Authorized(const base::http::Request& req, std::string_view token);

// True when the request carries "Origin", or "Sec-Fetch-Site" with another value than "none":
// browsers add them to what a page sends; workers send neither.
bool FromWebPage(const base::http::Request& req);

// The log of calls refused for want of the token: a warning at most once a kRefusalLogInterval,
// with the number refused since the previous one (the first refusal is logged at once). Safe
// from any thread.
inline constexpr std::chrono::seconds kRefusalLogInterval{1};
class RefusalLog {
 public:
  explicit RefusalLog(base::Clock* clock = &base::RealClock()) : clock_(clock) {}
  // Counts one refusal of a call from the address given; logs when the interval has passed.
  void Refused(std::string_view from);

 private:
  base::Clock* clock_;
  std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> last_{0};  // steady time of the last line, ns
  std::atomic<bool> logged_{false};
};

// The admission of the scheduler's server, made on each request's head before anything else (see
// ServerConfig::admit): a request from a web page (FromWebPage) is refused with 403
// {"error": "forbidden"}, token or not; then, with a non-empty token, a request without it is
// refused with 401 {"error": "unauthorized"}, whatever its path or method. Token refusals are
// counted in a RefusalLog of its own. Both replies carry a new request id.
std::function<std::optional<base::http::Refusal>(const base::http::Request&)> SchedulerAdmission(std::string token);

// True when bind_host ("host:port", an empty host meaning every interface) listens beyond the
// loopback interface.
bool ListensBeyondLoopback(std::string_view bindHost);

}  // namespace vamu::scheduler
