/*
 * Wraps a new CtxClient in the logger-first Client, and keeps one shared default instance, built
 * on first use and initialised once even under concurrent calls.
 */
#include "rpc/rpc/client.h"

#include "rpc/rpc/transport.h"

namespace vamu::rpc {

Client NewClient(std::shared_ptr<const base::http::Client> client) {
  return Client{std::make_shared<const CtxClient>(NewCtxClient(std::move(client)))};
}

const Client& DefaultClient() {
  static const Client c = [] {
    auto client = std::make_shared<base::http::Client>();
    client->transport = DefaultTransport();
    return NewClient(std::move(client));
  }();
  return c;
}

}  // namespace vamu::rpc
