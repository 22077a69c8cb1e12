#include "vamuimport/scheduler/routes.h"

#include <utility>

#include "base/json.h"
#include "foundation/bytes/seekable/seekable.h"
#include "foundation/httputil/httputil.h"
#include "foundation/httputil/reply.h"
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

bool IsDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The request's report body: an empty body is an empty map.
base::Result<Reports> ReadReports(http::Request& req) {
  Reports reports;
  if (req.contentLength == 0 || !req.body) return reports;
  auto [body, err] = seekable::ReadAll(req);
  if (err == seekable::ErrNoBody()) return reports;
  if (err) return err;
  if (base::Error e = base::json::DecodeLenient(body, reports)) return e;
  for (const auto& [number, task] : reports) {
    if (!IsDecimal(number)) return base::NewError("invalid task number in report");
  }
  return reports;
}

void ServeAcquire(Scheduler& s, http::ResponseWriter& w, http::Request& req) {
  xlog::LoggerPtr xl = xlog::New(w, req);
  auto [task, err] = s.WsAcquire(xl, req);
  if (err) return httputil::Error(w, err);
  const std::string body = base::json::Encode(task);
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  base::Error werr = w.WriteString(body).err;
  if (!werr) werr = w.Flush();
  if (werr) {
    xl->Warnf("Scheduler : the reply of task {} did not reach the worker: {}", task.result.index, werr);
    s.Undelivered(task.result.index);
  }
}

void ServeReport(Scheduler& s, http::ResponseWriter& w, http::Request& req) {
  xlog::LoggerPtr xl = xlog::New(w, req);
  auto [reports, err] = ReadReports(req);
  if (err) return httputil::Error(w, httputil::NewError(400, base::ErrText(err)));
  if (base::Error e = s.RpcReport(xl, reports)) return httputil::Error(w, e);
  httputil::ReplyWithCode(w, 200);
}

void ServeProgress(Scheduler& s, http::ResponseWriter& w, http::Request& req) {
  xlog::LoggerPtr xl = xlog::New(w, req);
  httputil::Reply(w, 200, s.WsProgress(xl));
}

class TokenGuard : public http::Handler {
 public:
  TokenGuard(std::string token, std::shared_ptr<http::Handler> inner)
      : token_(std::move(token)), inner_(std::move(inner)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& req) override {
    if (!Authorized(req, token_)) return httputil::ReplyErr(w, 401, "unauthorized");
    inner_->ServeHTTP(w, req);
  }

 private:
  const std::string token_;
  const std::shared_ptr<http::Handler> inner_;
};

}  // namespace

bool Authorized(const http::Request& req, std::string_view token) {
  if (token.empty()) return true;
  return ConstantTimeEqual(req.header.Get("Authorization"), "Bearer " + std::string(token));
}

std::shared_ptr<http::Handler> RequireToken(std::string token, std::shared_ptr<http::Handler> inner) {
  if (token.empty()) return inner;
  return std::make_shared<TokenGuard>(std::move(token), std::move(inner));
}

base::Error RegisterRoutes(http::ServeMux& mux, Scheduler& s, std::string token) {
  using Serve = void (*)(Scheduler&, http::ResponseWriter&, http::Request&);
  const std::pair<const char*, Serve> routes[] = {
      {"/acquire", &ServeAcquire}, {"/report", &ServeReport}, {"/progress", &ServeProgress}};
  for (const auto& [pattern, serve] : routes) {
    auto handler = http::MakeHandler([&s, serve](http::ResponseWriter& w, http::Request& req) { serve(s, w, req); });
    if (base::Error err = mux.Handle(pattern, RequireToken(token, handler))) return err;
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
