// The engine's HTTP transport factory: every HTTP client of the engine gets its transport from
// NewTransport, which starts from the engine's defaults and applies the options in the order
// given (each option always sets its value, whatever an earlier one set).
//
// Defaults: proxy from the environment; dial time-out 2 s and TCP keep-alive 30 s; HTTP/2
// offered over TLS; at most 100 idle connections, closed after 90 s idle; TLS handshake 10 s;
// expect-continue 1 s; response header 50 s; an exchange that moves no byte for 10 minutes is
// ended (DefaultExchangeStallTimeoutMs; no option changes it).
//
// NewTransport keeps no shared state: each call makes a new transport with its own connection
// pool, safe for concurrent requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/http/transport.h"

namespace vamu::api {

// A change to the settings of a transport being made.
using TransportOption = std::function<void(base::http::TransportConfig&)>;

// Creates the TLS settings when there are none and sets whether certificates go unchecked.
TransportOption TransportInsecureSkipVerify(bool skip);
// Limit on the wait for reply headers; 0 means none.
TransportOption TransportResponseHeaderTimeout(std::chrono::milliseconds d);
// The dialer of new connections (connect time-out and keep-alive).
TransportOption TransportDialer(base::http::Dialer dialer);
// Limit on idle connections in total.
TransportOption TransportMaxIdleConnects(int n);
// True: replies are not asked for compressed.
TransportOption TransportDisableCompression(bool disable);

// The settings NewTransport starts from.
base::http::TransportConfig DefaultTransportConfig();

std::shared_ptr<base::http::ClientTransport> NewTransport(const std::vector<TransportOption>& opts = {});

}  // namespace vamu::api
