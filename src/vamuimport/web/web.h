// The worker's status endpoint: an HTTP server with the one route "/api/v1/workerInfo" (any
// method), which answers the worker metrics as JSON (see metrics/document.h for the document).
//
// Load starts it on a thread of its own and returns at once; a failure to listen or serve is
// logged ("web server start error:...") and the worker goes on without the endpoint. Endpoint
// is the same server as an object, for callers that want the bound address or to stop it.
//
// Thread safety: the handler runs on the server's connection threads, many at once; the metrics
// are safe for that. Load may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/handler.h"
#include "vamuimport/metrics/metrics.h"

namespace vamu::base::http {
class Server;
}

namespace vamu::web {

inline constexpr std::string_view WorkerInfoPath = "/api/v1/workerInfo";
inline constexpr std::string_view DefaultBindAddr = "127.0.0.1:7900";
inline constexpr std::chrono::milliseconds DefaultTimeout{5000};

struct Config {
  std::string BindAddr;
  std::chrono::milliseconds ReadTimeout{0};
  std::chrono::milliseconds ReadHeaderTimeout{0};
  std::chrono::milliseconds WriteTimeout{0};
  std::chrono::milliseconds IdleTimeout{0};
  std::shared_ptr<metrics::Metrics> WorkerMetrics;
};

// Empty BindAddr -> DefaultBindAddr; each time-out at 0 or below -> 5 s.
Config WithDefaults(Config c);

// The error body of the endpoint.
struct errorResponse {
  std::string Error;
};
inline auto JsonFields(const errorResponse*) { return std::make_tuple(base::json::F("error", &errorResponse::Error)); }

// The route's handler: 200 and the document, or 500 {"error":"worker metrics is nil"} without
// metrics, or 500 with an empty body when the document cannot be made.
void handleWorkerInfo(const std::shared_ptr<metrics::Metrics>& m, base::http::ResponseWriter& w,
                      base::http::Request& req);

// The server of the endpoint, on the configuration as given (apply WithDefaults first).
class Endpoint {
 public:
  explicit Endpoint(Config cfg);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Binds the address.
  base::Error Listen();
  // The bound address, after Listen.
  std::string Addr() const;
  // Serves on the calling thread until the server fails or is closed.
  base::Error Serve();
  void Close();

 private:
  Config cfg_;
  std::unique_ptr<base::http::Server> server_;
};

// Applies the defaults and serves the endpoint on a thread of its own, for the life of the
// process; returns at once.
void Load(Config cfg);

}  // namespace vamu::web
