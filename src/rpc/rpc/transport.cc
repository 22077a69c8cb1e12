/*
 * Builds HTTP client transports from one base configuration, so the variants differ just in their
 * time-outs and idle limit.
 */
#include "rpc/rpc/transport.h"

namespace vamu::rpc {

namespace http = base::http;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

http::TransportConfig TimeoutConfig(milliseconds dial, milliseconds resp) {
  http::TransportConfig c;
  c.proxy = http::ProxyFromEnvironment;
  c.dialer = http::Dialer{dial, seconds(30)};
  c.tlsHandshakeTimeout = seconds(10);
  c.responseHeaderTimeout = resp;
  return c;
}

}  // namespace

std::shared_ptr<http::ClientTransport> NewTransportTimeout(milliseconds dial, milliseconds resp) {
  return http::NewClientTransport(TimeoutConfig(dial, resp));
}

std::shared_ptr<http::ClientTransport> NewTransportTimeoutWithConnsPool(milliseconds dial, milliseconds resp,
                                                                        int poolSize) {
  // Starts from the same base as NewTransportTimeout, so a change to the base reaches the pooled
  // transports too.
  http::TransportConfig c = TimeoutConfig(dial, resp);
  c.maxIdleConnsPerHost = poolSize;
  return http::NewClientTransport(std::move(c));
}

const std::shared_ptr<http::ClientTransport>& DefaultTransport() {
  // The first call builds the transport, and C++ makes concurrent first callers wait for it; later
  // calls share its connections.
  static const std::shared_ptr<http::ClientTransport> t = NewTransportTimeout(seconds(5), milliseconds(0));
  return t;
}

}  // namespace vamu::rpc
