#include "vamuimport/web/web.h"

#include <thread>
#include <utility>

#include "base/http/router.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/url/url.h"
#include "foundation/log/log.h"

namespace vamu::web {

namespace http = base::http;

namespace {

// The request as log lines show it: method and target, the target without its query.
std::string RequestText(const http::Request& req) { return req.method + " " + base::url::LoggableUrl(req.url); }

// No body: the status alone; otherwise the body as JSON after the status. No header is set here.
template <class T>
void writeResponse(http::ResponseWriter& w, const http::Request& req, int status, const T* body) {
  if (!body) {
    w.WriteHeader(status);
    return;
  }
  base::Result<std::string> text;
  if constexpr (std::is_same_v<T, metrics::Metrics>) {
    text = body->MarshalJSON();
  } else {
    text = base::json::Marshal(*body);
  }
  if (text.err) {
    w.WriteHeader(500);
    log::Errorf("writeResponse: Marshal error, request:{} err:{}", RequestText(req), text.err);
    return;
  }
  w.WriteHeader(status);
  if (base::Error err = w.WriteString(text.value).err) {
    log::Errorf("writeResponse: Write error, request:{} err:{}", RequestText(req), err);
  }
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.BindAddr.empty()) c.BindAddr = DefaultBindAddr;
  for (auto* t : {&c.ReadTimeout, &c.ReadHeaderTimeout, &c.WriteTimeout, &c.IdleTimeout}) {
    if (t->count() <= 0) *t = DefaultTimeout;
  }
  return c;
}

void handleWorkerInfo(const std::shared_ptr<metrics::Metrics>& m, http::ResponseWriter& w, http::Request& req) {
  if (!m) {
    const errorResponse body{"worker metrics is nil"};
    return writeResponse(w, req, 500, &body);
  }
  writeResponse(w, req, 200, m.get());
}

Endpoint::Endpoint(Config cfg) : cfg_(std::move(cfg)) {
  auto mux = std::make_shared<http::ServeMux>();
  // The one pattern of a fresh router cannot clash.
  (void)mux->HandleFunc(
      std::string(WorkerInfoPath),
      [m = cfg_.WorkerMetrics](http::ResponseWriter& w, http::Request& req) { handleWorkerInfo(m, w, req); });
  http::ServerConfig sc;
  sc.addr = cfg_.BindAddr;
  sc.readTimeout = cfg_.ReadTimeout;
  sc.readHeaderTimeout = cfg_.ReadHeaderTimeout;
  sc.writeTimeout = cfg_.WriteTimeout;
  sc.idleTimeout = cfg_.IdleTimeout;
  sc.maxBodyBytes = 1 << 20;  // the route reads no body
  sc.maxConns = 64;           // a status page for a few readers at a time
  sc.errorLog = [](std::string_view line) { log::Errorf("web server: {}", line); };
  server_ = std::make_unique<http::Server>(std::move(sc), std::move(mux));
}

Endpoint::~Endpoint() = default;

base::Error Endpoint::Listen() { return server_->Listen(); }
std::string Endpoint::Addr() const { return server_->Addr(); }
base::Error Endpoint::Serve() { return server_->Serve(); }
void Endpoint::Close() { server_->Close(); }

void Load(Config cfg) {
  cfg = WithDefaults(std::move(cfg));
  std::thread([cfg = std::move(cfg)]() mutable {
    // The endpoint lives as long as the process: the thread keeps it until serving ends.
    Endpoint ep(std::move(cfg));
    base::Error err = ep.Listen();
    if (!err) err = ep.Serve();
    if (err) log::Errorf("web server start error:{}", err);
  }).detach();
}

}  // namespace vamu::web
