// The HTTP/1.1 server engine.
//
// One thread serves each connection (handlers may block, as a hand-out waiting on a queue does),
// with keep-alive, pipelined requests, request bodies streamed to the handler as it reads them,
// and an answer "100 Continue" to a client that asks for one. Each request gets a context that
// ends at once when the client closes its connection (a blocked handler learns it without
// reading), when the handler returns, or when the server is closed. A handler that throws is
// logged; its client gets 500 when nothing was sent yet, and the connection is closed.
//
// Time-outs follow the usual meaning, 0 meaning none: readHeaderTimeout limits reading a
// request's headers (readTimeout when 0), readTimeout reading a whole request with its body,
// writeTimeout writing the reply (counted from the end of the request's headers), idleTimeout
// the wait for the next request on a kept connection (readTimeout when 0).
//
// Thread safety: all operations may be called from any thread. The destructor closes the
// server and waits for its connection threads, so handlers should honour their request's
// context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"

namespace vamu::base::http {

struct ServerConfig {
  // "host:port"; an empty host listens on every interface, port 0 takes a free port.
  std::string addr;
  std::chrono::milliseconds readTimeout{0};
  std::chrono::milliseconds readHeaderTimeout{0};
  std::chrono::milliseconds writeTimeout{0};
  std::chrono::milliseconds idleTimeout{0};
  // Limit on a request's header block.
  size_t maxHeaderBytes = 1 << 20;
  // Limit on a request body; 0: none. A larger body fails the handler's read with
  // ErrBodyTooLarge (413 when its declared length is already too large).
  uint64_t maxBodyBytes = 0;
  // Where the server's own failures go (handler exceptions, accept errors); null: standard
  // error.
  std::function<void(std::string_view)> errorLog;
};

class Server {
 public:
  Server(ServerConfig cfg, std::shared_ptr<Handler> handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the configured address.
  Error Listen();
  // The bound address ("127.0.0.1:40123"), after Listen.
  std::string Addr() const;
  // Accepts connections on the calling thread until Shutdown or Close (then ErrServerClosed).
  Error Serve();
  Error ListenAndServe();
  // Listen, then Serve on a thread of the server's own.
  Error Start();
  // Stops accepting, closes idle connections and waits for the requests in progress to end,
  // or for ctx to end (then returns its error and leaves them running).
  Error Shutdown(const Context& ctx);
  // Stops accepting and closes every connection now; the contexts of running requests end.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vamu::base::http
