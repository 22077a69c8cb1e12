// A small client of the Consul agent's HTTP API, for what the registry-fed RPC client needs:
// the key/value store (recursive listing under a prefix with the index of the answer, get, put,
// delete), a service's instances from the health endpoint (tag, datacenter and passing-only
// filters), the datacenter list and the agent's self-description.
//
//   auto c = consul::NewClient({.address = "127.0.0.1:8500"});
//   auto [pairs, err] = c.value->KVList(ctx, "service/up", "");
//
// Replies are parsed with limits (kMaxReplyBytes) and never trusted: a body that is too large,
// not JSON, or of the wrong shape is an error, never a crash. Keys are escaped in request paths.
// An empty datacenter means the agent's own.
//
// Thread safety: a Client serves any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "base/json.h"

namespace vamu::base::consul {

// Limit on the body of one reply.
inline constexpr int64_t kMaxReplyBytes = 32 << 20;

struct Config {
  // "host:port", or a base URL with an "http" or "https" scheme.
  std::string address;
  // Null: a pooled transport of the client's own (proxies from the environment, dial 30 s,
  // keep-alive 30 s, idle connections closed after 90 s).
  std::shared_ptr<http::Transport> transport;
  // Limit on a whole exchange; 0: none.
  std::chrono::milliseconds timeout{60000};
};

// One key/value pair; Value holds the raw bytes (the API sends them in Base64).
struct KVPair {
  std::string Key;
  std::string Value;
  uint64_t CreateIndex = 0;
  uint64_t ModifyIndex = 0;
  uint64_t LockIndex = 0;
  uint64_t Flags = 0;
};

// The index of the state an answer reflects ("X-Consul-Index").
struct QueryMeta {
  uint64_t LastIndex = 0;
};

struct KVListResult {
  std::vector<KVPair> pairs;
  QueryMeta meta;
};
struct KVGetResult {
  std::optional<KVPair> pair;  // none: the key does not exist
  QueryMeta meta;
};

struct NodeInfo {
  std::string Node;  // node name
  std::string Address;
  std::string Datacenter;
};
struct AgentService {
  std::string ID;
  std::string Service;
  std::vector<std::string> Tags;
  std::string Address;  // empty: the node's address
  int Port = 0;
};
// One instance as the health endpoint reports it.
struct ServiceEntry {
  NodeInfo Node;
  AgentService Service;
};

inline auto JsonFields(const NodeInfo*) {
  using namespace json;
  return std::make_tuple(F("Node", &NodeInfo::Node), F("Address", &NodeInfo::Address),
                         F("Datacenter", &NodeInfo::Datacenter));
}
inline auto JsonFields(const AgentService*) {
  using namespace json;
  using S = AgentService;
  return std::make_tuple(F("ID", &S::ID), F("Service", &S::Service), F("Tags", &S::Tags),
                         F("Address", &S::Address), F("Port", &S::Port));
}
inline auto JsonFields(const ServiceEntry*) {
  using namespace json;
  return std::make_tuple(F("Node", &ServiceEntry::Node), F("Service", &ServiceEntry::Service));
}

class Client {
 public:
  explicit Client(Config cfg, std::string base, std::shared_ptr<http::Transport> tr);

  // Every pair under prefix; none (and the index) when nothing is stored there.
  Result<KVListResult> KVList(const Context& ctx, std::string_view prefix, std::string_view dc) const;
  Result<KVGetResult> KVGet(const Context& ctx, std::string_view key, std::string_view dc) const;
  Error KVPut(const Context& ctx, std::string_view key, std::string_view value, std::string_view dc) const;
  Error KVDelete(const Context& ctx, std::string_view key, std::string_view dc) const;
  // The instances of a service, optionally with a tag and only those whose checks all pass.
  Result<std::vector<ServiceEntry>> HealthService(const Context& ctx, std::string_view service,
                                                  std::string_view tag, std::string_view dc,
                                                  bool passingOnly) const;
  Result<std::vector<std::string>> Datacenters(const Context& ctx) const;
  // The agent's self-description as the agent sends it.
  Result<json::Value> AgentSelf(const Context& ctx) const;

  const std::string& address() const { return cfg_.address; }

 private:
  struct Reply {
    int status = 0;
    std::string body;
    uint64_t index = 0;
  };
  Result<Reply> send(const Context& ctx, std::string_view method, std::string_view path, std::string query,
                     std::optional<std::string> body) const;
  Result<KVListResult> readKV(const Context& ctx, std::string_view key, bool recurse, std::string_view dc) const;
  Error writeKV(const Context& ctx, std::string_view method, std::string_view key, std::optional<std::string> value,
                std::string_view dc) const;
  Config cfg_;
  std::string base_;  // "http://host:port"
  std::shared_ptr<http::Transport> tr_;
};

// A client for cfg.address; an address that does not make a URL is an error.
Result<std::shared_ptr<Client>> NewClient(Config cfg);

}  // namespace vamu::base::consul
