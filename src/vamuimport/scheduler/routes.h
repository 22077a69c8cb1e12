// The scheduler's HTTP routes "/acquire", "/report" and "/progress" on a router, made by the
// service framework from the scheduler's operations, and the optional shared secret that guards
// them.
//
// Handlers run on the server's connection threads, many at once; the scheduler is safe for that.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/router.h"
#include "vamuimport/scheduler/scheduler.h"

namespace vamu::scheduler {

// The largest request body the scheduler's server takes; a heartbeat report carries at most 100
// tasks.
inline constexpr int64_t MaxReportBodyBytes = 16 << 20;

// Installs the three routes. With a non-empty token every call must carry
// "Authorization: Bearer <token>"; others are answered 401 before anything else is read.
base::Error RegisterRoutes(base::http::ServeMux& mux, Scheduler& s, std::string token);

// True when token is empty, or the request's "Authorization" is "Bearer " and token (compared in
// constant time).
bool Authorized(const base::http::Request& req, std::string_view token);

// A handler that answers 401 {"error": "unauthorized"} to calls without the token and passes the
// others on.
std::shared_ptr<base::http::Handler> RequireToken(std::string token, std::shared_ptr<base::http::Handler> inner);

// True when bind_host ("host:port", an empty host meaning every interface) listens beyond the
// loopback interface.
bool ListensBeyondLoopback(std::string_view bindHost);

}  // namespace vamu::scheduler
