// The HTTP client engine: the Transport interface (one round trip) and the engine's own
// transport, which keeps connections per host for reuse.
//
// Transport is the seam of the client stack: request-signing layers and the load-balanced
// client wrap a Transport in another. RoundTrip returns once the reply's headers have arrived;
// the body is then read pull-style from Response::body, straight from the connection: a caller
// that stops reading stops the transfer (the server is held back by TCP), and no more than one
// read buffer is held in memory. Request bodies are pulled from the caller's reader as the
// connection can take them, never buffered whole.
//
// The context passed to RoundTrip governs the whole exchange, body reads included: when it ends
// the exchange is aborted at once (dialling, sending, waiting, reading) and the call or the
// next body read fails with the context's error.
//
// Errors say what failed: a NetError with op "dial" when no connection could be made (the text
// holds "connection refused" for a refused port), "proxyconnect" for the proxy, time-outs are
// Timeouter errors (IsTimeout): "dial tcp host:port: i/o timeout", "http: TLS handshake
// timeout", "http: timeout awaiting response headers", "http: exchange stalled: ...".
//
// Thread safety: a transport is safe for any number of concurrent round trips. Each connection
// is used by one exchange, on one thread at a time; idle connections wait in the transport's
// pool, per host, until reused or closed by the idle limits. A Response body may be read on
// another thread than the one that made the round trip, but by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/http/proxy.h"
#include "base/http/request.h"

namespace vamu::base::http {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends req and returns the reply once its headers are in. Any status is a reply, not an
  // error. The transport takes req.body (the field is left empty) and closes it after sending
  // it, or on failure. While the transport waits in a read of the body, the context's end
  // waits too: a body reader that may block should honour a context of its own.
  virtual Result<std::unique_ptr<Response>> RoundTrip(const Context& ctx, Request& req) = 0;
  // Closes the connections that wait for reuse. Exchanges in flight are not touched.
  virtual void CloseIdleConnections() {}
};

struct Dialer {
  // Limit on name resolution plus the TCP connect; 0: none beyond the system's.
  std::chrono::milliseconds timeout{0};
  // TCP keep-alive probe period: > 0 the period, 0 the default of 15 s, < 0 off.
  std::chrono::milliseconds keepAlive{0};
};

struct TlsConfig {
  // True: certificates and host names are not checked (for test set-ups only).
  bool insecureSkipVerify = false;
};

struct TransportConfig {
  // Chooses a proxy per request; null: always direct.
  ProxyFunc proxy;
  Dialer dialer;
  // TLS settings; absent means the defaults (certificates checked).
  std::optional<TlsConfig> tls;
  // Limit on the TLS handshake after the TCP connection is up; 0: none.
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  // Limit on the wait for the reply's headers once the request is sent; 0: none.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // Limit on an exchange that makes no progress: no request-body byte taken and no reply byte
  // received for this long, from the start of the exchange to the end of its reply (the wait
  // for the reply's headers included; the time a caller spends between its body reads is not
  // counted). The exchange then fails with a time-out error (IsTimeout) "http: exchange
  // stalled: ..." and its connection is closed. 0: none.
  std::chrono::milliseconds stallTimeout{0};
  // Wait for "100 Continue" when a request itself carries "Expect: 100-continue" (no request
  // asks for it otherwise); 0: the body is sent at once.
  std::chrono::milliseconds expectContinueTimeout{0};
  // Idle connections are closed after this long; 0: no limit.
  std::chrono::milliseconds idleConnTimeout{0};
  // Limit on idle connections kept, in total and per host; 0: no limit.
  int maxIdleConns = 0;
  int maxIdleConnsPerHost = 0;
  // True: every connection serves one exchange.
  bool disableKeepAlives = false;
  // False: ask for gzip replies when the request names no encoding of its own and decompress
  // them transparently (Response::uncompressed).
  bool disableCompression = false;
  // True: offer HTTP/2 in the TLS handshake.
  bool forceAttemptHttp2 = false;
};

// The engine's transport.
class ClientTransport : public Transport {
 public:
  virtual const TransportConfig& config() const = 0;
};

std::shared_ptr<ClientTransport> NewClientTransport(TransportConfig cfg);

// The process-wide transport of clients that name none: proxies from the environment, dial
// 30 s, keep-alive 30 s, TLS handshake 10 s, 100 idle connections closed after 90 s,
// compression on, HTTP/2 offered over TLS.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace vamu::base::http
