// Loopback servers of the load-balanced client tests: each records what arrives (method, the
// request target as sent, Host, body) and answers from a script (status, body, delay; a delay
// of -1 holds the reply until the client goes away), then from its default reply.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/test_server.h"
#include "base/io.h"
#include "rpc/lb/random.h"

namespace vamu::lb::testing {

namespace http = base::http;

struct Reply {
  int code = 200;
  std::string body = "ok";
  std::chrono::milliseconds delay{0};  // -1: until the client goes away
};

struct Seen {
  std::string method, target, host, body;
};

class ScriptedServer {
 public:
  ScriptedServer() {
    srv_.mux->HandleFunc("/", [this](http::ResponseWriter& w, http::Request& r) {
      Seen s{r.method, r.requestURI, r.host, r.body ? base::ReadAll(*r.body).value : ""};
      Reply rep;
      std::function<void()> hook;
      {
        std::lock_guard g(mu_);
        seen_.push_back(s);
        if (!script_.empty()) {
          rep = script_.front();
          script_.pop_front();
        } else {
          rep = def_;
        }
        hook = onRequest;
      }
      if (hook) hook();
      if (rep.delay.count() < 0) {
        r.ctx.SleepFor(std::chrono::seconds(30));
        return;
      }
      if (rep.delay.count() > 0) r.ctx.SleepFor(rep.delay);
      w.header().Set("Content-Length", std::to_string(rep.body.size()));
      w.WriteHeader(rep.code);
      w.WriteString(rep.body);
    });
  }

  void Script(std::vector<Reply> replies) {
    std::lock_guard g(mu_);
    script_.assign(replies.begin(), replies.end());
  }
  void Default(Reply r) {
    std::lock_guard g(mu_);
    def_ = std::move(r);
  }
  std::vector<Seen> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  size_t hits() { return seen().size(); }
  const std::string& base() const { return srv_.base; }
  std::string hostPort() const { return srv_.base.substr(7); }
  int port() const { return srv_.Port(); }

  std::function<void()> onRequest;  // set before use

 private:
  std::mutex mu_;
  std::deque<Reply> script_;
  Reply def_;
  std::vector<Seen> seen_;
  http::testing::TestServer srv_;
};

using http::testing::ClosedPort;

// Makes new groups start their round robin at their first host while it lives.
struct FromFirst {
  FromFirst() { SelectFromFirst = true; }
  ~FromFirst() { SelectFromFirst = false; }
};

}  // namespace vamu::lb::testing
