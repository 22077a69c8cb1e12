// A scripted loopback server for the platform clients' tests: every request is recorded
// (method, target, "Authorization", "Content-Type", body), and replies come from a script per
// path (status, JSON body), else 404.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/test_server.h"

namespace vamu::testing {

namespace http = base::http;

// A single handler on "/" turns each request into a SeenRequest, stores it, picks the script for
// its path and writes the reply. On, Seen and Count share one mutex with that handler, so they can
// be called while requests are being served.
struct SeenRequest {
  std::string method, target, path, query, authorization, contentType, body;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
};

class ScriptedServer {
 public:
  using Script = std::function<ScriptedReply(const SeenRequest&)>;

  ScriptedServer() {
    srv_.mux->HandleFunc("/", [this](http::ResponseWriter& w, http::Request& r) {
      SeenRequest s;
      s.method = r.method;
      s.target = r.requestURI;
      s.path = r.url.path;
      s.query = r.url.rawQuery;
      s.authorization = r.header.Get("Authorization");
      s.contentType = r.header.Get("Content-Type");
      if (r.body) s.body = base::ReadAll(*r.body).value;
      Script script;
      {
        // The script is copied under the lock but run after its release, so a script may itself
        // call On, Seen or Count without deadlock.
        std::lock_guard g(mu_);
        seen_.push_back(s);
        auto it = scripts_.find(s.path);
        if (it != scripts_.end()) script = it->second;
      }
      ScriptedReply reply = script ? script(s) : ScriptedReply{404, R"({"error":"no such route"})"};
      w.header().Set("Content-Type", "application/json");
      w.header().Set("Content-Length", std::to_string(reply.body.size()));
      w.WriteHeader(reply.status);
      w.WriteString(reply.body);
    });
  }

  // Scripts are found by path alone, without the query, and a later call for the same path
  // replaces the earlier script.
  void On(const std::string& path, Script script) {
    std::lock_guard g(mu_);
    scripts_[path] = std::move(script);
  }
  void On(const std::string& path, int status, std::string body) {
    On(path, [status, body](const SeenRequest&) { return ScriptedReply{status, body}; });
  }
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<SeenRequest> Seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  size_t Count(const std::string& path) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += s.path == path;
    return n;
  }
  // "http://127.0.0.1:port"
  const std::string& Base() const { return srv_.base; }

 private:
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<SeenRequest> seen_;
  // Declared last so that it is destroyed first, while the mutex, scripts and request list its
  // handler uses still exist.
  http::testing::TestServer srv_;
};

}  // namespace vamu::testing
