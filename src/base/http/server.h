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
// the wait for the next request on a kept connection (readTimeout when 0). Where those leave the
// headers or the wait between requests unlimited, headerTimeLimit limits them instead, so a
// client that never finishes its headers cannot hold a connection forever. A body read past
// readTimeout fails the handler's read with a time-out, and the connection is closed.
//
// Hostile input ends the connection, never the process: malformed or oversized headers get 400
// or 431, a request whose Transfer-Encoding does not end in "chunked" or whose Content-Length
// does not fit 63 bits gets 400, and the connection is closed. The connection's read buffer has a
// maximum: a chunk whose extensions pass 4 KiB, or a chunk line or trailer section longer than a
// head may be (maxHeaderBytes, at least 64 KiB), fails the handler's read of the body as
// malformed (a handler that reads it answers 400, say) and the connection is closed. A request
// whose handler returns without reading any of its body (a refusal made on the head, as a missing
// credential) is answered at once and its connection closed, its body never drained. A write that
// the client takes no byte of for writeStallLimit fails and closes the connection; a client that
// reads slowly but steadily is not cut.
//
// Admission: when set, admit sees each request's head before anything else is done with it
// (before routing, before any of its body is counted or read, and before "100 Continue"); a
// request it refuses is answered at once with the refusal and "Connection: close", its body never
// read, and the connection closed.
//
// Held bodies: maxHeldBodyBytes bounds the request bodies held at once, by the memory their
// handlers hold for them. A body is held from its handler's first read until the handler returns:
// by the bytes handed to the handler so far (a handler is taken to keep what it read, as one that
// reads a whole body before decoding it does), and, while a read lasts, by the room the handler
// offers it (which the handler holds already, as one that grows its buffer before each read does,
// however few bytes the client sends). A request refused on its head and a handler that reads
// nothing hold none, and a declared length counts for nothing. The connection's own read buffer is
// not counted (it is bounded per connection, above). A read that finds no room waits for it up to
// heldBodyWait, while its request lasts; then the read fails, and the request is answered 503
// (whatever its handler answered to the failed read, when that was not sent yet) and its
// connection closed.
//
// At most maxConns connections are open at once, and a client waiting to be accepted gets in
// within about shedAfter whatever other clients do, unless every connection's handler is at work.
// A connection waits on its client while it waits for a request, reads a request's head or body,
// or waits for the client to take reply bytes. When the cap is reached, or accept runs out of
// file descriptors, and clients wait in the listen queue, connections are closed for them, one
// for each client:
//   - a connection that has waited shedAfter for its next request or the rest of a request's
//     head (idle, or trickling its head), the one that began first, at once;
//   - once a client has waited in the listen queue for shedAfter, the connection whose waits on
//     its client add up to the most since it was accepted, however short its present wait. A
//     client that sends a cheap request every second or so begins a new wait each time, but its
//     sum grows with its age as if it sent nothing, so it cannot look fresh and keep newcomers out;
//     a connection that mostly waits on its handler, and a newcomer, have small sums and go last.
// Connections whose handlers are at work are never closed for room; when every one is, new
// clients wait in the listen queue. How long a client has waited there is told by the queue's
// length, looked at as the server waits (listen_queue.h). A connection holds no read buffer until
// bytes arrive. Listen raises the process's open-file limit to its hard limit, once.
//
// Thread safety: all operations may be called from any thread. The destructor closes the
// server and waits for its connection threads, so handlers should honour their request's
// context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"

namespace vamu::base::http {

// A request refused on its head: the reply's status, its headers (Content-Length and Connection
// are the server's) and its body.
struct Refusal {
  int status = 403;
  Header header;
  std::string body;
};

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
  // The limit on receiving a request's headers, and on the wait for the next request of a kept
  // connection, where the time-outs above leave them unlimited. 0: none.
  std::chrono::milliseconds headerTimeLimit{60000};
  // Connections open at once; 0: no cap. Running out of room is logged, at most once a minute.
  size_t maxConns = 4096;
  // The wait for a request after which a connection may be closed for room at once (counted
  // from its accept or the end of its previous request), and the wait in the listen queue after
  // which a connection is closed for a client whatever its wait; see above.
  std::chrono::milliseconds shedAfter{2000};
  // A write of which the client takes no byte for this long fails and ends the connection; 0:
  // none. What the client takes is seen by the socket's unsent bytes shrinking, however little
  // room that frees.
  std::chrono::milliseconds writeStallLimit{60000};
  // Limit on the bytes of request bodies held at once, counted as above; 0: none.
  uint64_t maxHeldBodyBytes = 0;
  // How long a read of a body waits for room under maxHeldBodyBytes before its request is
  // refused with 503.
  std::chrono::milliseconds heldBodyWait{5000};
  // The admission of requests, on their heads (above): a refusal, or nullopt to serve the
  // request. Null: every request is served. Called from many connection threads at once; it sees
  // the request's method, URL, headers, remote address and declared length, and no body.
  std::function<std::optional<Refusal>(const Request&)> admit;
  // Where the server's own failures go (handler exceptions, accept errors); null: standard
  // error.
  std::function<void(std::string_view)> errorLog;
};

// The limits of a server on addr for small requests from clients it cannot trust to be quick
// (the scheduler's routes, the diagnostics pages): a request's head within 10 s, the whole
// request with its body within 60 s, 60 s of quiet on a kept connection, heads up to 64 KiB.
// A handler's run stays unlimited (a hand-out may wait long for its task), and so does its reply
// while the client takes its bytes.
ServerConfig StrictServerConfig(std::string addr);

// Raises the process's soft open-file limit to its hard limit; safe to call more than once.
void RaiseOpenFileLimit();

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
  // The bytes of request bodies held now, as counted against maxHeldBodyBytes (0 without it).
  uint64_t HeldBodyBytes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vamu::base::http
