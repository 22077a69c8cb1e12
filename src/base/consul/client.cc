/*
 * Turns key/value, health and catalog calls into HTTP requests to one Consul agent and decodes the
 * JSON replies. The public methods go through send, directly or by way of readKV and writeKV; it
 * makes the request, reads the body under a size limit and parses the index header. Callers of
 * send judge the status code themselves, since a 404 is an answer for a key read but an error
 * elsewhere. Calls change no member, so threads using one client share just its settings and
 * transport.
 */
#include "base/consul/client.h"

#include <algorithm>
#include <charconv>

#include "base/base64.h"
#include "base/http/client.h"
#include "base/http/proxy.h"
#include "base/url/url.h"

namespace vamu::base::consul {

namespace {

// The wire form of a pair: the value in Base64, null for none.
struct WirePair {
  std::string Key;
  std::optional<std::string> Value;
  uint64_t CreateIndex = 0;
  uint64_t ModifyIndex = 0;
  uint64_t LockIndex = 0;
  uint64_t Flags = 0;
};
inline auto JsonFields(const WirePair*) {
  using namespace json;
  using P = WirePair;
  return std::make_tuple(F("Key", &P::Key), F("Value", &P::Value), F("CreateIndex", &P::CreateIndex),
                         F("ModifyIndex", &P::ModifyIndex), F("LockIndex", &P::LockIndex), F("Flags", &P::Flags));
}

// One undecodable value fails the whole listing; no partial result is returned. A null value and
// an empty one both come out as an empty Value, so callers cannot tell them apart.
Result<std::vector<KVPair>> ToPairs(std::string_view body) {
  std::vector<WirePair> wire;
  if (Error err = json::DecodeLenient(body, wire)) return Wrap(err, "consul: decode key/value reply");
  std::vector<KVPair> out;
  out.reserve(wire.size());
  for (auto& w : wire) {
    KVPair p{std::move(w.Key), "", w.CreateIndex, w.ModifyIndex, w.LockIndex, w.Flags};
    if (w.Value) {
      auto v = Base64Decode(*w.Value, B64::kStd);
      // The message uses p.Key because w.Key has already been moved from.
      if (!v) return NewError("consul: value of key " + p.Key + " is not Base64");
      p.Value = std::move(*v);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The text of a reply the API did not expect, as the agent's error message.
Error Unexpected(int status, std::string_view body) {
  constexpr size_t kMaxShown = 256;
  std::string shown(body.substr(0, kMaxShown));
  return NewError(fmt::format("consul: unexpected response code: {} ({})", status, shown));
}

// Built once, on first use, and then shared by the clients whose Config has no transport, so they
// draw on the same idle connections.
std::shared_ptr<http::Transport> PooledTransport() {
  static const std::shared_ptr<http::Transport> tr = [] {
    http::TransportConfig c;
    c.proxy = http::ProxyFromEnvironment;
    c.dialer.timeout = std::chrono::seconds(30);
    c.dialer.keepAlive = std::chrono::seconds(30);
    c.tlsHandshakeTimeout = std::chrono::seconds(10);
    c.idleConnTimeout = std::chrono::seconds(90);
    c.maxIdleConns = 100;
    return std::shared_ptr<http::Transport>(http::NewClientTransport(std::move(c)));
  }();
  return tr;
}

void AddDc(url::Values& q, std::string_view dc) {
  if (!dc.empty()) q.Set("dc", std::string(dc));
}

}  // namespace

Result<std::shared_ptr<Client>> NewClient(Config cfg) {
  std::string base = cfg.address;
  if (base.find("://") == std::string::npos) base = "http://" + base;
  auto u = url::Parse(base);
  if (u.err) return Wrap(u.err, "consul: agent address");
  if ((u.value.scheme != "http" && u.value.scheme != "https") || u.value.host.empty()) {
    return NewError("consul: agent address " + url::LoggableUrl(cfg.address) + " is not host:port or an http(s) URL");
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The transport pointer is copied out here, before cfg is moved into the client.
  auto tr = cfg.transport ? cfg.transport : PooledTransport();
  return std::make_shared<Client>(std::move(cfg), std::move(base), std::move(tr));
}

Client::Client(Config cfg, std::string base, std::shared_ptr<http::Transport> tr)
    : cfg_(std::move(cfg)), base_(std::move(base)), tr_(std::move(tr)) {}

// Expects path unescaped and query already encoded. A reply with any status is a success here; an
// error means the exchange, the size limit or the index header failed.
Result<Client::Reply> Client::send(const Context& ctx, std::string_view method, std::string_view path,
                                   std::string query, std::optional<std::string> body) const {
  std::string target = base_ + url::EscapePath(path);
  if (!query.empty()) target += "?" + query;
  // An absent body and an empty one differ: storing an empty value still sends a request with a
  // body.
  auto req = body ? http::NewRequest(method, target, std::move(*body)) : http::NewRequest(method, target);
  if (req.err) return req.err;
  http::Client hc{tr_, cfg_.timeout, nullptr};
  auto resp = hc.Do(ctx, req.value);
  if (resp.err) return resp.err;
  Reply out;
  out.status = resp.value->statusCode;
  char buf[64 * 1024];
  for (;;) {
    auto r = resp.value->body->Read(std::span<char>(buf, sizeof buf));
    // The bytes are appended before the error is looked at, so data delivered together with the
    // end of the stream is kept.
    out.body.append(buf, r.n);
    // Checked after each append, so the buffer passes the limit by at most one 64 KiB read before
    // the call fails.
    if (static_cast<int64_t>(out.body.size()) > kMaxReplyBytes) {
      resp.value->body->Close();
      return NewError(fmt::format("consul: reply of {} over {} bytes", std::string(path), kMaxReplyBytes));
    }
    if (r.err == ErrEOF()) break;
    if (r.err) return r.err;
  }
  resp.value->body->Close();
  std::string idx = resp.value->header.Get("X-Consul-Index");
  if (!idx.empty()) {
    auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), out.index);
    // The whole header must be a number that fits 64 bits: "12a" or an overflowing value is an
    // error, while a missing header leaves the index at 0.
    if (ec != std::errc() || p != idx.data() + idx.size()) {
      return NewError("consul: failed to parse X-Consul-Index: " + idx.substr(0, 32));
    }
  }
  return out;
}

Result<KVListResult> Client::readKV(const Context& ctx, std::string_view key, bool recurse,
                                    std::string_view dc) const {
  url::Values q;
  if (recurse) q.Set("recurse", "");
  AddDc(q, dc);
  auto r = send(ctx, "GET", "/v1/kv/" + std::string(key), q.Encode(), std::nullopt);
  if (r.err) return r.err;
  KVListResult out;
  // Set before the status is tested, so that the answer for an absent key carries its index too.
  out.meta.LastIndex = r.value.index;
  if (r.value.status == 404) return out;  // nothing stored there
  if (r.value.status != 200) return Unexpected(r.value.status, r.value.body);
  auto pairs = ToPairs(r.value.body);
  if (pairs.err) return pairs.err;
  out.pairs = std::move(pairs.value);
  return out;
}

// Success rests on status 200 alone; the reply's body is used just for the error text.
Error Client::writeKV(const Context& ctx, std::string_view method, std::string_view key,
                      std::optional<std::string> value, std::string_view dc) const {
  url::Values q;
  AddDc(q, dc);
  auto r = send(ctx, method, "/v1/kv/" + std::string(key), q.Encode(), std::move(value));
  if (r.err) return r.err;
  if (r.value.status != 200) return Unexpected(r.value.status, r.value.body);
  return nullptr;
}

Result<KVListResult> Client::KVList(const Context& ctx, std::string_view prefix, std::string_view dc) const {
  return readKV(ctx, prefix, true, dc);
}

Result<KVGetResult> Client::KVGet(const Context& ctx, std::string_view key, std::string_view dc) const {
  auto r = readKV(ctx, key, false, dc);
  if (r.err) return r.err;
  KVGetResult out;
  out.meta = r.value.meta;
  // An empty list, which is what readKV gives for a 404, leaves pair unset.
  if (!r.value.pairs.empty()) out.pair = std::move(r.value.pairs.front());
  return out;
}

Error Client::KVPut(const Context& ctx, std::string_view key, std::string_view value, std::string_view dc) const {
  // Wrapping the value in a string makes the optional non-empty even for "", which keeps the
  // request's body present.
  return writeKV(ctx, "PUT", key, std::string(value), dc);
}

Error Client::KVDelete(const Context& ctx, std::string_view key, std::string_view dc) const {
  return writeKV(ctx, "DELETE", key, std::nullopt, dc);
}

// Empty filters are left out of the query rather than sent blank. Unlike in readKV, a 404 is an
// error here.
Result<std::vector<ServiceEntry>> Client::HealthService(const Context& ctx, std::string_view service,
                                                        std::string_view tag, std::string_view dc,
                                                        bool passingOnly) const {
  url::Values q;
  AddDc(q, dc);
  if (!tag.empty()) q.Set("tag", std::string(tag));
  if (passingOnly) q.Set("passing", "1");
  auto r = send(ctx, "GET", "/v1/health/service/" + std::string(service), q.Encode(), std::nullopt);
  if (r.err) return r.err;
  if (r.value.status != 200) return Unexpected(r.value.status, r.value.body);
  std::vector<ServiceEntry> out;
  if (Error err = json::DecodeLenient(r.value.body, out)) return Wrap(err, "consul: decode health reply");
  return out;
}

Result<std::vector<std::string>> Client::Datacenters(const Context& ctx) const {
  auto r = send(ctx, "GET", "/v1/catalog/datacenters", "", std::nullopt);
  if (r.err) return r.err;
  if (r.value.status != 200) return Unexpected(r.value.status, r.value.body);
  std::vector<std::string> out;
  if (Error err = json::DecodeLenient(r.value.body, out)) return Wrap(err, "consul: decode datacenters reply");
  return out;
}

// Kept as a generic JSON value, so the caller has to check for the members it reads.
Result<json::Value> Client::AgentSelf(const Context& ctx) const {
  auto r = send(ctx, "GET", "/v1/agent/self", "", std::nullopt);
  if (r.err) return r.err;
  if (r.value.status != 200) return Unexpected(r.value.status, r.value.body);
  auto v = json::Parse(r.value.body);
  if (v.err) return Wrap(v.err, "consul: decode agent self reply");
  return std::move(v.value);
}

}  // namespace vamu::base::consul
