// The HTTP transports of the RPC client: proxies from the environment, a dial time-out with TCP
// keep-alive of 30 s, a TLS handshake time-out of 10 s and an optional limit on the wait for the
// reply's headers; DefaultTransport is the shared one of the default clients.
//
// Each transport keeps its own connection pool and is safe for concurrent requests.
#pragma once

#include <chrono>
#include <memory>

#include "base/http/transport.h"

namespace vamu::rpc {

// A transport with dial time-out dial and response-header time-out resp (0: none).
std::shared_ptr<base::http::ClientTransport> NewTransportTimeout(std::chrono::milliseconds dial,
                                                                 std::chrono::milliseconds resp);
// The same, keeping at most poolSize idle connections per host.
std::shared_ptr<base::http::ClientTransport> NewTransportTimeoutWithConnsPool(std::chrono::milliseconds dial,
                                                                              std::chrono::milliseconds resp,
                                                                              int poolSize);

// NewTransportTimeout(5 s, 0), made once.
const std::shared_ptr<base::http::ClientTransport>& DefaultTransport();

}  // namespace vamu::rpc
