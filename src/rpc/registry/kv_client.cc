/*
 * Turns the answers of a Consul agent into the registry's own records: values and pairs with their
 * index, and service instances flattened into Service. The methods keep no state beyond the shared
 * underlying client, so each call goes to that client again. Its errors go back to the caller,
 * except in Ping, which reads the error's text to decide whether it counts. State's reloads build
 * on List and GetServices.
 */
#include "rpc/registry/kv_client.h"

#include <cstdio>

#include "foundation/log/log.h"

namespace vamu::registry {

const Error& ErrTooLargeBody() {
  static const Error e = base::NewError("too large body");
  return e;
}

Result<std::shared_ptr<ConsulClient>> NewConsulClient(const std::string& addr) {
  base::consul::Config c;
  c.address = addr;
  auto cli = base::consul::NewClient(std::move(c));
  if (cli.err) return cli.err;
  return std::make_shared<ConsulClient>(std::move(cli.value));
}

Error ConsulClient::Del(const Context& ctx, const std::string& key, const std::string& dc) const {
  return underlying_->KVDelete(ctx, key, dc);
}

Result<KVValue> ConsulClient::Get(const Context& ctx, const std::string& key, const std::string& dc) const {
  auto r = underlying_->KVGet(ctx, key, dc);
  if (r.err) return r.err;
  // A missing key arrives as a null pair without an error, so it must be caught before the pair is
  // dereferenced below.
  if (!r.value.pair) return base::NewError("not found");
  return KVValue{std::move(r.value.pair->Value), r.value.meta.LastIndex};
}

Result<Services> ConsulClient::GetServices(const Context& ctx, const std::string& service, const std::string& tag,
                                           const std::string& dc, bool healthyOnly) const {
  auto r = underlying_->HealthService(ctx, service, tag, dc, healthyOnly);
  if (r.err) return r.err;
  Services out;
  out.reserve(r.value.size());
  for (auto& e : r.value) {
    Service s;
    s.IP = !e.Service.Address.empty() ? e.Service.Address : e.Node.Address;
    s.Port = e.Service.Port;
    s.Node = std::move(e.Node.Node);
    s.Tags = std::move(e.Service.Tags);
    s.DC = std::move(e.Node.Datacenter);
    s.ID = std::move(e.Service.ID);
    out.push_back(std::move(s));
  }
  return out;
}

Result<KVList> ConsulClient::List(const Context& ctx, const std::string& prefix, const std::string& dc) const {
  auto r = underlying_->KVList(ctx, prefix, dc);
  if (r.err) return r.err;
  KVList out;
  // State::remoteReload compares this index with the last one it applied to tell whether the
  // settings changed.
  out.index = r.value.meta.LastIndex;
  for (auto& p : r.value.pairs) out.pairs[std::move(p.Key)] = std::move(p.Value);
  return out;
}

Error ConsulClient::Ping(const Context& ctx, bool notPanic) const {
  auto r = underlying_->Datacenters(ctx);
  if (!r.err) {
    std::printf("consul is running, ping %s successfully\n", underlying_->address().c_str());
    std::fflush(stdout);
    return nullptr;
  }
  std::string text = base::ErrText(r.err);
  // The kind of failure is known only by its text, so a timeout, for example, yields nil: a nil
  // result does not prove that the agent answered.
  if (text.find("connection refused") == std::string::npos) return nullptr;
  std::string msg = "consul agent connection refused, detail:" + text;
  if (notPanic) return base::NewError(std::move(msg));
  log::Fatalf("{}", msg);
}

Error ConsulClient::Put(const Context& ctx, const std::string& key, const std::string& value,
                        const std::string& dc) const {
  return underlying_->KVPut(ctx, key, value, dc);
}

Result<std::string> ConsulClient::GetCurrentDC(const Context& ctx) const {
  auto r = underlying_->AgentSelf(ctx);
  if (r.err) return base::NewError("failed to get consul/agent/self, err:" + base::ErrText(r.err));
  log::Debugf("consul agent self:{}", base::json::Encode(r.value));
  const base::json::Value* c = r.value.Find("Config");
  if (!c || c->isNull()) return base::NewError("failed to get consul/agent/self, no Config got");
  const base::json::Value* dc = c->Find("Datacenter");
  // The kind is checked before the string member is read, so a missing or non-string value ends in
  // an error instead of an empty name.
  if (!dc || dc->kind != base::json::Value::Kind::kString) {
    return base::NewError("failed to get consul/agent/self, dc type is not string");
  }
  if (dc->s.empty()) return base::NewError("failed to get consul/agent/self, empty dc name");
  return dc->s;
}

Result<std::vector<std::string>> ConsulClient::GetDatacenters(const Context& ctx) const {
  return underlying_->Datacenters(ctx);
}

}  // namespace vamu::registry
