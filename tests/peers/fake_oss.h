// A fake OSS server for the tests, on 127.0.0.1 with a free port: buckets of objects in memory,
// addressed in the path ("/bucket/key", as a client does for an IP endpoint). It checks the
// header signature of every request (HMAC-SHA1 over the verb, Content-MD5, Content-Type, the
// date, the x-oss- headers and the canonical resource) and the query signature of signed URLs
// (with their expiry), lists by marker, prefix and max-keys with the next marker and the
// truncation flag (URL-encoded when asked with encoding-type=url), serves objects, and answers
// with the service's XML error document. It reads its query as the service does: a "+" is a plus
// sign, "%20" a blank. Faults can be injected for the next requests. Its checks follow the
// service's documented rules and were validated with the ali-oss client (oss_check.js), not taken
// from our client.
//
// Thread safety: the set-up calls and the server's handlers may run on any threads at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/objstore/common.h"
#include "base/time.h"
#include "base/url/url.h"

namespace vamu::peers {

class FakeOss {
 public:
  FakeOss(std::string accessKey, std::string secretKey) : ak_(std::move(accessKey)), sk_(std::move(secretKey)) {
    base::http::ServerConfig cfg;
    cfg.addr = "127.0.0.1:0";
    server_ = std::make_unique<base::http::Server>(
        cfg, base::http::MakeHandler([this](base::http::ResponseWriter& w, base::http::Request& r) { Serve(w, r); }));
    base::Error err = server_->Start();
    EXPECT_EQ(err, nullptr) << base::ErrText(err);
  }
  ~FakeOss() { server_.reset(); }

  std::string endpoint() const { return "http://" + server_->Addr(); }
  std::string port() const { return server_->Addr().substr(server_->Addr().rfind(':') + 1); }

  void AddBucket(const std::string& name) {
    std::lock_guard g(mu_);
    buckets_[name];
  }
  void Put(const std::string& bucket, const std::string& key, const std::string& body,
           base::Time mtime = base::Time::Unix(1700000000, 0)) {
    std::lock_guard g(mu_);
    buckets_[bucket][key] = {body, mtime};
  }
  // The next n requests are answered with status and the error code.
  void FailNext(int n, int status, std::string code) {
    std::lock_guard g(mu_);
    failLeft_ = n;
    failStatus_ = status;
    failCode_ = std::move(code);
  }
  // The request targets seen so far.
  std::vector<std::string> targets() {
    std::lock_guard g(mu_);
    return targets_;
  }

 private:
  struct Object {
    std::string body;
    base::Time mtime;
  };

  static bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
  }

  void Fail(base::http::ResponseWriter& w, int status, const std::string& code, const std::string& msg) {
    std::string id = "FAKE-" + std::to_string(++requestId_);
    w.header().Set("X-Oss-Request-Id", id);
    w.header().Set("Content-Type", "application/xml");
    w.WriteHeader(status);
    w.WriteString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + msg +
                  "</Message><RequestId>" + id + "</RequestId><HostId>fake</HostId></Error>");
  }

  // The query as the service reads it: "%XX" escapes are decoded, and a "+" stays a plus sign (it
  // is not a blank, as form decoding would have it). A malformed escape fails.
  static base::Result<base::url::Values> ParseServiceQuery(std::string_view raw) {
    base::url::Values q;
    while (!raw.empty()) {
      size_t amp = raw.find('&');
      std::string_view pair = raw.substr(0, amp);
      raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      auto [k, kerr] = base::url::PathUnescape(pair.substr(0, eq));
      auto [v, verr] = base::url::PathUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (kerr || verr) return kerr ? kerr : verr;
      q.Add(std::move(k), std::move(v));
    }
    return q;
  }

  // The canonical resource: "/bucket/key" and the sub-resources of the query, sorted.
  static std::string Resource(const std::string& bucket, const std::string& key, const base::url::Values& q) {
    static const std::set<std::string> kSubResources{"acl", "uploads", "location", "cors", "logging", "website",
                                                     "referer", "lifecycle", "delete", "append", "tagging",
                                                     "uploadId", "partNumber", "security-token", "position",
                                                     "x-oss-process"};
    std::string out = "/" + bucket + "/" + key;
    char sep = '?';
    for (const auto& [k, vs] : q.map()) {
      if (!kSubResources.count(k) && k.rfind("response-", 0) != 0) continue;
      out += sep + k;
      if (!vs.empty() && !vs[0].empty()) out += "=" + vs[0];
      sep = '&';
    }
    return out;
  }

  // Empty when the request is signed rightly, else the error code.
  std::string CheckAuth(const base::http::Request& r, const std::string& resource, const base::url::Values& q) {
    std::string date, given;
    if (q.Has("Signature")) {
      if (q.Get("OSSAccessKeyId") != ak_) return "InvalidAccessKeyId";
      date = q.Get("Expires");
      if (date.empty() || std::stoll(date) < base::Time::Now().Unix()) return "AccessDenied";
      given = q.Get("Signature");
    } else {
      std::string auth = r.header.Get("Authorization");
      if (auth.rfind("OSS " + ak_ + ":", 0) != 0) return auth.empty() ? "AccessDenied" : "InvalidAccessKeyId";
      given = auth.substr(5 + ak_.size());
      date = r.header.Has("X-Oss-Date") ? r.header.Get("X-Oss-Date") : r.header.Get("Date");
    }
    std::string toSign = r.method + "\n" + r.header.Get("Content-Md5") + "\n" + r.header.Get("Content-Type") + "\n" +
                         date + "\n";
    std::map<std::string, std::string> ossHeaders;
    for (const auto& [name, values] : r.header.map()) {
      std::string lower;
      for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("x-oss-", 0) == 0 && !values.empty()) ossHeaders[lower] = values[0];
    }
    for (const auto& [k, v] : ossHeaders) toSign += k + ":" + v + "\n";
    toSign += resource;
    return SameText(base::StdBase64(base::HmacSha1(sk_, toSign)), given) ? "" : "SignatureDoesNotMatch";
  }

  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    std::lock_guard g(mu_);
    targets_.push_back(r.requestURI);
    if (failLeft_ > 0) {
      --failLeft_;
      Fail(w, failStatus_, failCode_, "injected");
      return;
    }
    const std::string& path = r.url.path;
    size_t slash = path.find('/', 1);
    std::string bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string key = slash == std::string::npos ? "" : path.substr(slash + 1);
    auto [q, qerr] = ParseServiceQuery(r.url.rawQuery);
    if (qerr) return Fail(w, 400, "InvalidArgument", "bad query");
    if (std::string code = CheckAuth(r, Resource(bucket, key, q), q); !code.empty()) {
      return Fail(w, 403, code, "the request is not signed rightly");
    }
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return Fail(w, 404, "NoSuchBucket", "The specified bucket does not exist.");
    if (r.method != "GET") return Fail(w, 405, "MethodNotAllowed", "only GET");
    if (!key.empty()) {
      auto o = b->second.find(key);
      if (o == b->second.end()) return Fail(w, 404, "NoSuchKey", "The specified key does not exist.");
      // The service declares the length of every object it serves.
      w.header().Set("Content-Length", std::to_string(o->second.body.size()));
      w.WriteString(o->second.body);
      return;
    }
    // With encoding-type=url, keys, prefix and markers go out URL-encoded (a blank as "+") and
    // the reply says so.
    const bool encode = q.Has("encoding-type");
    if (encode && q.Get("encoding-type") != "url") return Fail(w, 400, "InvalidArgument", "encoding-type");
    auto text = [encode](const std::string& s) { return encode ? base::url::QueryEscape(s) : Xml(s); };
    std::string prefix = q.Get("prefix"), marker = q.Get("marker");
    int maxKeys = q.Has("max-keys") ? std::stoi(q.Get("max-keys")) : 100;
    if (maxKeys < 1 || maxKeys > 1000) return Fail(w, 400, "InvalidArgument", "max-keys");
    std::string contents, last;
    int n = 0;
    bool truncated = false;
    for (auto it = b->second.upper_bound(marker); it != b->second.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) continue;
      if (n == maxKeys) {
        truncated = true;
        break;
      }
      ++n;
      last = it->first;
      contents += "<Contents><Key>" + text(it->first) + "</Key><LastModified>" + it->second.mtime.FormatRFC3339Nano() +
                  "</LastModified><ETag>\"E\"</ETag><Type>Normal</Type><Size>" +
                  std::to_string(it->second.body.size()) + "</Size><StorageClass>Standard</StorageClass><Owner><ID>1</ID><DisplayName>1</DisplayName></Owner></Contents>";
    }
    w.header().Set("Content-Type", "application/xml");
    w.WriteString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>" + bucket + "</Name><Prefix>" +
                  text(prefix) + "</Prefix><Marker>" + text(marker) + "</Marker><MaxKeys>" + std::to_string(maxKeys) +
                  "</MaxKeys><Delimiter></Delimiter>" + (encode ? "<EncodingType>url</EncodingType>" : "") +
                  "<IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>" +
                  (truncated ? "<NextMarker>" + text(last) + "</NextMarker>" : "") + contents + "</ListBucketResult>");
  }

  static std::string Xml(const std::string& s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
      }
    }
    return out;
  }

  std::string ak_, sk_;
  std::unique_ptr<base::http::Server> server_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Object>> buckets_;
  int failLeft_ = 0, failStatus_ = 0;
  std::string failCode_;
  int requestId_ = 0;
  std::vector<std::string> targets_;
};

}  // namespace vamu::peers
