// A fake Consul agent on loopback for the tests of the Consul client and the registry-fed
// client: the key/value store with the index header, the health endpoint with its tag,
// datacenter and passing filters, the datacenter list and the agent's self-description. Every
// request is recorded; a route prefix can be made to answer a fixed status.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/http/test_server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/url/url.h"

namespace vamu::testing {

// One service instance as the health endpoint reports it. The defaults describe a passing instance
// on node1 in dc1, so a test sets just the fields it cares about.
struct FakeInstance {
  std::string id;
  int port = 0;
  std::vector<std::string> tags;
  bool passing = true;
  std::string address;  // the service's own address; empty: the node's
  std::string node = "node1";
  std::string nodeAddress = "127.0.0.1";
  std::string dc = "dc1";
};

// Covers the fields tests vary most. Node, node address and datacenter keep their defaults and can
// be changed on the returned value.
inline FakeInstance Instance(std::string id, int port, std::vector<std::string> tags = {}, bool passing = true,
                             std::string address = "") {
  FakeInstance in;
  in.id = std::move(id);
  in.port = port;
  in.tags = std::move(tags);
  in.passing = passing;
  in.address = std::move(address);
  return in;
}

// Test threads and server threads share the state below, and mu_ guards it. The mutex is not
// recursive, so a method that holds it must not call another that locks it.
class FakeConsul {
 public:
  FakeConsul() {
    // The single "/" pattern takes every path, and serve does the routing itself. The handler
    // keeps a pointer to this object, which must therefore stay at its address while the server
    // runs.
    srv_.mux->HandleFunc("/", [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
  }

  // "127.0.0.1:port".
  std::string addr() const { return srv_.base.substr(7); }

  // Acts like a PUT from a client, index included, but leaves no entry in the request log.
  void Put(const std::string& key, const std::string& value) {
    std::lock_guard g(mu_);
    kv_[key] = value;
    ++index_;
  }
  void Delete(const std::string& key) {
    std::lock_guard g(mu_);
    kv_.erase(key);
    // The index moves even when the key did not exist, the same as for a DELETE over HTTP.
    ++index_;
  }
  // Takes any value, so a test can also move the index backwards.
  void SetIndex(uint64_t i) {
    std::lock_guard g(mu_);
    index_ = i;
  }
  uint64_t index() {
    std::lock_guard g(mu_);
    return index_;
  }
  // Replaces the service's whole list and leaves the index alone. A test that needs the index to
  // change must call SetIndex or write a key as well.
  void SetInstances(const std::string& service, std::vector<FakeInstance> list) {
    std::lock_guard g(mu_);
    services_[service] = std::move(list);
  }
  void SetAgentSelf(std::string body) {
    std::lock_guard g(mu_);
    self_ = std::move(body);
  }
  // Requests whose path starts with prefix answer status with body (status 0: normal again).
  void Fail(const std::string& prefix, int status, std::string body = "injected") {
    std::lock_guard g(mu_);
    if (status == 0) {
      fail_.erase(prefix);
    } else {
      // A second call for the same prefix replaces the first reply.
      fail_[prefix] = {status, std::move(body)};
    }
  }
  // "METHOD target" of every request so far.
  std::vector<std::string> requests() {
    std::lock_guard g(mu_);
    // Returns a copy, so the caller can look through it while further requests are being logged.
    return log_;
  }
  size_t count(const std::string& pathPrefix) {
    size_t n = 0;
    // Works on the copy from requests(), which does the locking. The leading space ties the prefix
    // to the start of the target: "/v1/kv/" matches "GET /v1/kv/a" but not the same text deeper in
    // a path.
    for (const auto& r : requests()) n += r.find(" " + pathPrefix) != std::string::npos;
    return n;
  }

 private:
  // Reads index_, so the caller must hold mu_. Headers are set before WriteHeader sends them, and
  // injected failures carry the index too.
  void reply(base::http::ResponseWriter& w, int status, const std::string& body) {
    w.header().Set("X-Consul-Index", std::to_string(index_));
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.WriteString(body);
  }

  void serve(base::http::ResponseWriter& w, base::http::Request& r) {
    // The body is read before the lock is taken, so a slow upload does not block other requests or
    // the test's own calls.
    std::string body = r.body ? base::ReadAll(*r.body).value : "";
    std::lock_guard g(mu_);
    // Logged before the injected replies are looked at, so failed requests are counted as well.
    log_.push_back(r.method + " " + r.requestURI);
    const std::string path = r.url.path;
    auto q = base::url::ParseQuery(r.url.rawQuery).value;
    // The first match in key order wins, so "/v1/" hides a rule for "/v1/kv/". A matched PUT or
    // DELETE returns here and changes neither the store nor the index.
    for (const auto& [prefix, f] : fail_) {
      if (path.starts_with(prefix)) return reply(w, f.first, f.second);
    }
    using base::json::Value;
    if (path.starts_with("/v1/kv/")) {
      std::string key = path.substr(7);
      if (r.method == "PUT") {
        kv_[key] = body;
        ++index_;
        return reply(w, 200, "true");
      }
      if (r.method == "DELETE") {
        kv_.erase(key);
        ++index_;
        return reply(w, 200, "true");
      }
      Value arr;
      arr.kind = Value::Kind::kArray;
      for (const auto& [k, v] : kv_) {
        // With recurse the key is a plain text prefix, so "service/up" also finds
        // "service/upload/hosts". Without it the key must match exactly.
        if (q.Has("recurse") ? !k.starts_with(key) : k != key) continue;
        arr.items.push_back(Pair(k, v));
      }
      // No match is a 404 with an empty body, not an empty array.
      if (arr.items.empty()) return reply(w, 404, "");
      return reply(w, 200, base::json::Encode(arr));
    }
    if (path.starts_with("/v1/health/service/")) {
      Value arr;
      arr.kind = Value::Kind::kArray;
      // The 19 characters of the route are cut off to leave the service name. An unknown name gets
      // an empty list here and is answered with 200 and an empty array.
      for (const auto& in : services_[path.substr(19)]) {
        if (q.Has("passing") && !in.passing) continue;
        if (q.Has("tag") && std::find(in.tags.begin(), in.tags.end(), q.Get("tag")) == in.tags.end()) continue;
        if (q.Has("dc") && q.Get("dc") != in.dc) continue;
        arr.items.push_back(Entry(in));
      }
      return reply(w, 200, base::json::Encode(arr));
    }
    // A fixed list that does not follow the datacenters of the instances set by the test.
    if (path == "/v1/catalog/datacenters") return reply(w, 200, R"(["dc1","dc2"])");
    if (path == "/v1/agent/self") return reply(w, 200, self_);
    reply(w, 404, "no route");
  }

  static base::json::Value Str(const std::string& s) {
    base::json::Value v;
    v.kind = base::json::Value::Kind::kString;
    v.s = s;
    return v;
  }
  static base::json::Value Num(int64_t n) {
    base::json::Value v;
    v.kind = base::json::Value::Kind::kInt;
    v.i = n;
    return v;
  }
  static base::json::Value Obj(std::vector<base::json::Member> m) {
    base::json::Value v;
    v.kind = base::json::Value::Kind::kObject;
    v.members = std::move(m);
    return v;
  }
  // Values travel as Base64, so "v" is sent as "dg==" and bytes such as NUL survive the JSON. The
  // index fields are constants and do not follow index_.
  static base::json::Value Pair(const std::string& k, const std::string& v) {
    return Obj({{"LockIndex", Num(0)}, {"Key", Str(k)}, {"Flags", Num(0)},
                {"Value", Str(base::StdBase64(v))}, {"CreateIndex", Num(1)}, {"ModifyIndex", Num(2)}});
  }
  // An empty service address is sent as it is, leaving the choice of the node's address to the
  // reader. The service name is always "svc", whatever name was asked for.
  static base::json::Value Entry(const FakeInstance& in) {
    base::json::Value tags;
    tags.kind = base::json::Value::Kind::kArray;
    for (const auto& t : in.tags) tags.items.push_back(Str(t));
    return Obj({{"Node", Obj({{"ID", Str("x")}, {"Node", Str(in.node)}, {"Address", Str(in.nodeAddress)},
                              {"Datacenter", Str(in.dc)}})},
                {"Service", Obj({{"ID", Str(in.id)}, {"Service", Str("svc")}, {"Tags", tags},
                                 {"Address", Str(in.address)}, {"Port", Num(in.port)}})},
                {"Checks", Obj({})}});
  }

  std::mutex mu_;
  // Starts at 1 and grows with each write or delete, so a test can work out the expected index by
  // counting them.
  uint64_t index_ = 1;
  std::map<std::string, std::string> kv_;
  std::map<std::string, std::vector<FakeInstance>> services_;
  std::map<std::string, std::pair<int, std::string>> fail_;
  std::string self_ = R"({"Config":{"Datacenter":"dc1","NodeName":"node1"},"Member":{}})";
  std::vector<std::string> log_;
  // Declared last and so destroyed first, while the mutex and the maps used by its handler still
  // exist.
  base::http::testing::TestServer srv_;
};

}  // namespace vamu::testing
