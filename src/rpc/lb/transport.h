// The proxy-aware transport of the load-balanced client: the engine's transport with the
// settings of a TransportConfig (dial, response-header and "100 Continue" time-outs, idle
// connections, compression), re-dials after a dial time-out, and, with proxies, a group of
// proxies chosen per round trip like the hosts of a group (breakers, retries on other proxies
// while ShouldReproxy holds). A request is sent again only when its body can be made again, or
// when nothing of it was sent (a failed dial).
//
// Failures of a round trip made through proxies are ProxyErrors, which the load-balanced
// client's rules do not count against its host.
//
// Thread safety: a Transport serves any number of concurrent round trips.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/http/errors.h"
#include "base/http/transport.h"
#include "rpc/lb/config.h"
#include "rpc/lb/selector.h"

namespace vamu::lb {

// The error of a round trip made through a proxy: the wrapped error's text, chain and time-out.
class ProxyError : public base::ErrorObject, public base::http::Timeouter {
 public:
  explicit ProxyError(Error err) : err_(std::move(err)) {}
  std::string text() const override { return base::ErrText(err_); }
  Error unwrap() const override { return err_; }
  bool Timeout() const override { return base::http::IsTimeout(err_); }
  bool Temporary() const { return Timeout(); }

 private:
  Error err_;
};

// The context key under which a round trip carries the proxy URL chosen for it ("ProxyAddr").
const void* ProxyValueKey();

class Transport : public base::http::Transport {
 public:
  Transport(TransportConfig cfg, std::shared_ptr<Selector> sel);

  base::Result<std::unique_ptr<base::http::Response>> RoundTrip(const base::Context& ctx,
                                                                base::http::Request& req) override;
  void CloseIdleConnections() override { tr_->CloseIdleConnections(); }
  Error Close() {
    CloseIdleConnections();
    return nullptr;
  }
  // Cancels a round trip in flight for req (until its reply headers are in); does nothing for
  // a request that is not in flight.
  void CancelRequest(const base::http::Request& req);
  const TransportConfig& config() const { return cfg_; }

 private:
  base::Result<std::unique_ptr<base::http::Response>> dialRetry(const base::Context& ctx, base::http::Request& req);
  base::Result<std::unique_ptr<base::http::Response>> viaProxies(const base::Context& ctx, base::http::Request& req,
                                                                 xlog::Logger& xl);

  TransportConfig cfg_;
  std::shared_ptr<Selector> sel_;
  std::shared_ptr<base::http::ClientTransport> tr_;
  std::mutex cancelMu_;
  std::unordered_map<const base::http::Request*, base::CancelFunc> inFlight_;
};

// Writes the defaults into cfg (a fresh one when null) and builds the transport. A proxy list
// that cannot be used is fatal (panic level).
std::shared_ptr<Transport> NewTransport(TransportConfig* cfg);
// As NewTransport, with a proxy list that cannot be used (a proxy that is not a URL, a failed
// first resolution) given back as the error "NewTransport: " and the cause.
base::Result<std::shared_ptr<Transport>> NewTransportChecked(TransportConfig* cfg);

// NewTransport with no settings (direct, dial time-out 2 s, no re-dials), made once.
const std::shared_ptr<Transport>& DefaultTransport();

}  // namespace vamu::lb
