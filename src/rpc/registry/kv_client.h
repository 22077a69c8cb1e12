// The registry as the registry-fed client sees it: KVClient (key/value store and service
// instances) and ConsulClient, its implementation over a Consul agent's HTTP API.
//
// Every operation takes a context that cancels it (the client's own, which ends when the client
// is destroyed). Thread safety: a ConsulClient serves any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/consul/client.h"
#include "base/context.h"
#include "base/error.h"
#include "rpc/registry/config.h"

namespace vamu::registry {

using base::Context;

struct KVList {
  KVPairs pairs;   // full key -> value text
  uint64_t index = 0;  // the index of the answer
};
struct KVValue {
  std::string value;
  uint64_t index = 0;
};

class KVClient {
 public:
  virtual ~KVClient() = default;
  virtual Error Del(const Context& ctx, const std::string& key, const std::string& dc) const = 0;
  // "not found" when the key does not exist.
  virtual Result<KVValue> Get(const Context& ctx, const std::string& key, const std::string& dc) const = 0;
  // The instances of service (with tag when set; only passing ones when healthyOnly).
  virtual Result<Services> GetServices(const Context& ctx, const std::string& service, const std::string& tag,
                                       const std::string& dc, bool healthyOnly) const = 0;
  // Every pair under prefix, recursively, with the index of the answer.
  virtual Result<KVList> List(const Context& ctx, const std::string& prefix, const std::string& dc) const = 0;
  // Asks the agent for its datacenters. Success prints "consul is running, ping <addr>
  // successfully" on standard output. A refused connection is the error "consul agent connection
  // refused, detail:<error>" with notPanic, else stops the process with that text; any other
  // failure is ignored (nil).
  virtual Error Ping(const Context& ctx, bool notPanic) const = 0;
  virtual Error Put(const Context& ctx, const std::string& key, const std::string& value,
                    const std::string& dc) const = 0;
};

class ConsulClient : public KVClient {
 public:
  explicit ConsulClient(std::shared_ptr<base::consul::Client> c) : underlying_(std::move(c)) {}

  Error Del(const Context& ctx, const std::string& key, const std::string& dc) const override;
  Result<KVValue> Get(const Context& ctx, const std::string& key, const std::string& dc) const override;
  Result<Services> GetServices(const Context& ctx, const std::string& service, const std::string& tag,
                               const std::string& dc, bool healthyOnly) const override;
  Result<KVList> List(const Context& ctx, const std::string& prefix, const std::string& dc) const override;
  Error Ping(const Context& ctx, bool notPanic) const override;
  Error Put(const Context& ctx, const std::string& key, const std::string& value,
            const std::string& dc) const override;

  // The agent's own datacenter, from its self-description ("Config" -> "Datacenter").
  Result<std::string> GetCurrentDC(const Context& ctx) const;
  Result<std::vector<std::string>> GetDatacenters(const Context& ctx) const;

 private:
  std::shared_ptr<base::consul::Client> underlying_;
};

// A client of the agent at addr ("host:port").
Result<std::shared_ptr<ConsulClient>> NewConsulClient(const std::string& addr);

// "too large body" (kept for callers that name it; nothing here returns it).
const Error& ErrTooLargeBody();

}  // namespace vamu::registry
