#include "vamuimport/scheduler/routes.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/rpcsvc/jsonrpc/jsonrpc.h"
#include "foundation/rpcsvc/method.h"
#include "foundation/rpcsvc/webroute/webroute.h"
#include "foundation/rpcsvc/wsrpc/wsrpc.h"
#include "foundation/xlog/xlog.h"

namespace vamu::scheduler {

namespace {

namespace http = base::http;

// Compares without an early exit, so the time taken does not tell how much of a guess was right.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : ~a[i]));
  return diff == 0;
}

// A refusal on the head: a JSON error body with a new request id.
base::http::Refusal JsonRefusal(int status, std::string body) {
  base::http::Refusal r;
  r.status = status;
  r.header.Set("Content-Type", "application/json");
  r.header.Set("X-Reqid", xlog::GenReqId());
  r.body = std::move(body);
  return r;
}

// "/acquire" answers a HEAD (a health check, say) with 200 and takes no task: no body goes out,
// so a task handed out would count as delivered and wait for its worker's time-out.
class HeadTakesNoTask : public http::Handler {
 public:
  explicit HeadTakesNoTask(std::shared_ptr<http::Handler> acquire) : acquire_(std::move(acquire)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& req) override {
    if (req.method != "HEAD") return acquire_->ServeHTTP(w, req);
    xlog::New(w, req);  // the request id, as on every reply
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
  }

 private:
  const std::shared_ptr<http::Handler> acquire_;
};

}  // namespace

bool Authorized(const http::Request& req, std::string_view token) {
  if (token.empty()) return true;
  return ConstantTimeEqual(req.header.Get("Authorization"), "Bearer " + std::string(token));
}

bool FromWebPage(const http::Request& req) {
  if (req.header.Has("Origin")) return true;
  if (!req.header.Has("Sec-Fetch-Site")) return false;
  for (const std::string& v : *req.header.Values("Sec-Fetch-Site")) {
    std::string_view value = v;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!http::EqualFold(value, "none")) return true;
  }
  return false;
}

std::function<std::optional<http::Refusal>(const http::Request&)> SchedulerAdmission(std::string token) {
  auto refusals = std::make_shared<RefusalLog>();
  return [token = std::move(token), refusals](const http::Request& req) -> std::optional<http::Refusal> {
    if (FromWebPage(req)) return JsonRefusal(403, R"({"error":"forbidden"})");
    if (Authorized(req, token)) return std::nullopt;
    // Logged by refusals, not line by line: callers without the token could otherwise fill the
    // log.
    refusals->Refused(req.remoteAddr);
    return JsonRefusal(401, R"({"error":"unauthorized"})");
  };
}

void RefusalLog::Refused(std::string_view from) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->SteadyNow().time_since_epoch()).count();
  count_.fetch_add(1);
  int64_t last = last_.load();
  if (logged_.load() && now - last < std::chrono::nanoseconds(kRefusalLogInterval).count()) return;
  if (!last_.compare_exchange_strong(last, now)) return;  // another thread writes this line
  logged_.store(true);
  log::Warnf("Scheduler : refused {} call(s) without the scheduler token since the last such line, the latest "
             "from {}",
             count_.exchange(0), from);
}

base::Error RegisterRoutes(http::ServeMux& mux, Scheduler& s) {
  // The routes come from the operations' names (RpcReport, WsAcquire, WsProgress; Run is none),
  // on a router of their own; each is then installed on mux.
  webroute::Router router;
  router.Factory = jsonrpc::Factory().Union(wsrpc::Factory());
  router.Mux = std::make_shared<http::ServeMux>();
  auto [routes, err] = router.Register(rpcsvc::MakeService(
      s, rpcsvc::Op("RpcReport", &Scheduler::RpcReport), rpcsvc::Op("Run", &Scheduler::Run),
      rpcsvc::Op("WsAcquire", &Scheduler::WsAcquire), rpcsvc::Op("WsProgress", &Scheduler::WsProgress)));
  if (err) return err;
  for (const char* pattern : {"/acquire", "/report", "/progress"}) {
    auto [handler, matched] = routes->Match(pattern);
    if (!handler || matched != pattern) return base::NewError(std::string("scheduler route not installed: ") + pattern);
    if (std::string_view(pattern) == "/acquire") handler = std::make_shared<HeadTakesNoTask>(std::move(handler));
    if (base::Error e = mux.Handle(pattern, handler)) return e;
  }
  return nullptr;
}

bool ListensBeyondLoopback(std::string_view bindHost) {
  std::string_view host = bindHost;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "localhost" || host == "::1") return false;
  return !host.starts_with("127.");
}

}  // namespace vamu::scheduler
