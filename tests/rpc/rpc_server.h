// The in-process server of the RPC client tests, on 127.0.0.1:
//   /echo          JSON of what arrived (method, Host, "X-Reqid" values, User-Agent, ...), with
//                  the "X-Log" entries "srv1" and "srv2"
//   /reply         status, Content-Type and body from the query (code, ctype, body), chunked
//                  when chunked=1, with "X-Reqid: srv-id" and "X-Log" entries "e1" and "e2"
//   /stallhead     sends nothing until the client goes away
//   /stallbody     sends the headers and 5 bytes, then waits until the client goes away
//   /crc/ack       unframes the request body and echoes it, acknowledging the framing
//   /crc/noack     the same without the acknowledgement
//   /crc/framed    n pattern bytes (query n), framed when the client asks for it; chunked=1,
//                  damage=1 (one payload byte flipped), code=N
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/http/test_server.h"
#include "base/json.h"
#include "base/url/url.h"
#include "foundation/crc32util/crc32util.h"

namespace vamu::rpc::testing {

namespace http = base::http;

// A record sent and decoded by the tests.
struct Payload {
  std::string name;
  int64_t size = 0;
};
inline auto JsonFields(const Payload*) {
  using namespace base::json;
  return std::make_tuple(F("name", &Payload::name), F("size", &Payload::size));
}

// What the server saw of a request.
struct Echo {
  std::string method, host, ua, ctype, body, md5, crc, needCrc, custom, query;
  std::vector<std::string> reqid;
  int64_t clen = 0;
  int64_t size = 0;   // bytes of the body (unframed for /crc/*)
  uint32_t sum = 0;   // CRC-32 of those bytes (binary bodies do not survive JSON text)
  bool framedOk = true;  // for /crc/*: the body unframed without damage
};
inline auto JsonFields(const Echo*) {
  using namespace base::json;
  return std::make_tuple(F("method", &Echo::method), F("host", &Echo::host), F("ua", &Echo::ua),
                         F("ctype", &Echo::ctype), F("body", &Echo::body), F("md5", &Echo::md5),
                         F("crc", &Echo::crc), F("need_crc", &Echo::needCrc), F("custom", &Echo::custom),
                         F("query", &Echo::query), F("reqid", &Echo::reqid), F("clen", &Echo::clen),
                         F("size", &Echo::size), F("sum", &Echo::sum), F("framed_ok", &Echo::framedOk));
}

class RpcServer {
 public:
  RpcServer() {
    auto& mux = *srv_.mux;
    mux.HandleFunc("/echo", [this](http::ResponseWriter& w, http::Request& r) {
      ++hits;
      Echo e = Seen(r);
      SetBody(e, ReadBody(r));
      w.header().Add("X-Log", "srv1");
      w.header().Add("X-Log", "srv2");
      Send(w, 200, "application/json", base::json::Encode(e), false);
    });
    mux.HandleFunc("/reply", [this](http::ResponseWriter& w, http::Request& r) {
      ++hits;
      auto q = base::url::ParseQuery(r.url.rawQuery).value;
      w.header().Set("X-Reqid", "srv-id");
      w.header().Add("X-Log", "e1");
      w.header().Add("X-Log", "e2");
      Send(w, std::stoi(q.Get("code")), q.Get("ctype"), q.Get("body"), q.Get("chunked") == "1");
    });
    mux.HandleFunc("/stallhead", [this](http::ResponseWriter&, http::Request& r) {
      ++hits;
      r.ctx.SleepFor(std::chrono::seconds(30));
    });
    mux.HandleFunc("/stallbody", [this](http::ResponseWriter& w, http::Request& r) {
      ++hits;
      w.WriteHeader(200);
      w.WriteString("12345");
      w.Flush();
      r.ctx.SleepFor(std::chrono::seconds(30));
    });
    auto crc = [this](bool ack) {
      return [this, ack](http::ResponseWriter& w, http::Request& r) {
        ++hits;
        Echo e = Seen(r);
        std::string framed = ReadBody(r);
        auto plain = Unframe(framed);
        e.framedOk = !plain.err;
        SetBody(e, plain.value);
        if (ack) w.header().Set("X-Ack-Crc-Encoded", "1");
        Send(w, 200, "application/json", base::json::Encode(e), false);
      };
    };
    mux.HandleFunc("/crc/ack", crc(true));
    mux.HandleFunc("/crc/noack", crc(false));
    mux.HandleFunc("/crc/framed", [this](http::ResponseWriter& w, http::Request& r) {
      ++hits;
      auto q = base::url::ParseQuery(r.url.rawQuery).value;
      std::string body = Pattern(std::stoll(q.Get("n")));
      int code = q.Has("code") ? std::stoi(q.Get("code")) : 200;
      if (r.header.Get("X-Need-Crc-Encode") == "1") {
        body = Frame(body);
        if (q.Get("damage") == "1" && body.size() > 10) body[10] ^= 1;
        w.header().Set("X-Crc-Encoded", "1");
      }
      Send(w, code, "application/octet-stream", body, q.Get("chunked") == "1");
    });
  }

  std::string Url(std::string_view path) const { return srv_.base + std::string(path); }
  // "127.0.0.1:port"
  std::string HostPort() const { return srv_.base.substr(7); }

  static std::string Pattern(int64_t n) {
    std::string s(static_cast<size_t>(n), 0);
    http::testing::PatternReader::Fill(0, s);
    return s;
  }
  static std::string Frame(const std::string& plain) {
    auto in = http::StringBody(plain);
    crc32util::SimpleEncoder enc(*in);
    return base::ReadAll(enc).value;
  }
  static base::Result<std::string> Unframe(const std::string& framed) {
    auto in = http::StringBody(framed);
    crc32util::SimpleDecoder dec(*in);
    return base::ReadAll(dec);
  }

  std::atomic<int> hits{0};

 private:
  static Echo Seen(http::Request& r) {
    Echo e;
    e.method = r.method;
    e.host = r.host;
    e.ua = r.header.Get("User-Agent");
    e.ctype = r.header.Get("Content-Type");
    e.md5 = r.header.Get("Content-MD5");
    e.crc = r.header.Get("X-Crc-Encoded");
    e.needCrc = r.header.Get("X-Need-Crc-Encode");
    e.custom = r.header.Get("X-Custom");
    e.query = r.url.rawQuery;
    if (const auto* v = r.header.Values("X-Reqid")) e.reqid = *v;
    e.clen = r.contentLength;
    return e;
  }
  static void SetBody(Echo& e, std::string body) {
    e.size = static_cast<int64_t>(body.size());
    e.sum = crc32util::Checksum(body);
    e.body = std::move(body);
  }
  static std::string ReadBody(http::Request& r) {
    if (!r.body) return "";
    auto data = base::ReadAll(*r.body);
    EXPECT_EQ(data.err, nullptr) << base::ErrText(data.err);
    return data.value;
  }
  static void Send(http::ResponseWriter& w, int code, const std::string& ctype, const std::string& body,
                   bool chunked) {
    if (!ctype.empty()) w.header().Set("Content-Type", ctype);
    if (!chunked) w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(code);
    if (chunked) w.Flush();
    w.WriteString(body);
  }

  http::testing::TestServer srv_;
};

}  // namespace vamu::rpc::testing
