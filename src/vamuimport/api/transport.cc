/*
 * Builds HTTP client transports from one set of defaults. Each option function returns a closure
 * that captures its value and writes it into a TransportConfig later, when NewTransport runs the
 * closures over a fresh default configuration. Because they run in order, the last option for a
 * setting wins.
 */
#include "vamuimport/api/transport.h"

#include "vamuimport/model/config.h"

namespace vamu::api {

namespace http = base::http;
using std::chrono::milliseconds;
using std::chrono::seconds;

TransportOption TransportInsecureSkipVerify(bool skip) {
  return [skip](http::TransportConfig& c) {
    // Settings already present are kept, since emplace would replace them with fresh ones.
    if (!c.tls) c.tls.emplace();
    c.tls->insecureSkipVerify = skip;
  };
}

TransportOption TransportResponseHeaderTimeout(milliseconds d) {
  return [d](http::TransportConfig& c) { c.responseHeaderTimeout = d; };
}

TransportOption TransportDialer(http::Dialer dialer) {
  return [dialer](http::TransportConfig& c) { c.dialer = dialer; };
}

TransportOption TransportMaxIdleConnects(int n) {
  return [n](http::TransportConfig& c) { c.maxIdleConns = n; };
}

TransportOption TransportDisableCompression(bool disable) {
  return [disable](http::TransportConfig& c) { c.disableCompression = disable; };
}

http::TransportConfig DefaultTransportConfig() {
  http::TransportConfig c;
  c.proxy = http::ProxyFromEnvironment;
  c.dialer = http::Dialer{milliseconds(model::DefaultDialTimeoutMS), seconds(30)};
  c.forceAttemptHttp2 = true;
  c.maxIdleConns = 100;
  c.idleConnTimeout = seconds(90);
  c.tlsHandshakeTimeout = seconds(10);
  c.expectContinueTimeout = seconds(1);
  c.responseHeaderTimeout = milliseconds(model::DefaultRespheaderTimeoutMs);
  c.stallTimeout = milliseconds(model::DefaultExchangeStallTimeoutMs);
  return c;
}

std::shared_ptr<http::ClientTransport> NewTransport(const std::vector<TransportOption>& opts) {
  http::TransportConfig c = DefaultTransportConfig();
  for (const auto& opt : opts) {
    // An empty std::function is skipped, because calling it would throw std::bad_function_call.
    if (opt) opt(c);
  }
  return http::NewClientTransport(std::move(c));
}

}  // namespace vamu::api
