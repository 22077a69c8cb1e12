/*
 * Builds signed listing requests and signed object URLs for a bucket. Client::New reduces the
 * endpoint to a scheme, a host and the choice of where the bucket goes, and the later calls only
 * read these. A Bucket holds its Client by shared pointer and uses two private helpers of it:
 * ObjectUrl for the address and Signature for the proof. The signed resource is "/bucket/key"
 * whether the URL has the bucket in its host or in its path.
 */
#include "base/oss/client.h"

#include <fmt/format.h>

#include <map>

#include "base/base64.h"
#include "base/digest.h"
#include "base/time.h"
#include "base/url/url.h"

namespace vamu::base::oss {

std::string ServiceError::text() const {
  return fmt::format("oss: service returned error: StatusCode={}, ErrorCode={}, ErrorMessage=\"{}\", RequestId={}",
                     status_, doc_.code, doc_.message, doc_.requestId);
}

Result<std::shared_ptr<Client>> Client::New(std::string_view endpoint, std::string accessKeyId,
                                            std::string accessKeySecret, Options opts) {
  std::string ep(endpoint);
  if (ep.find("://") == std::string::npos) ep = "http://" + ep;
  auto [u, err] = url::Parse(ep);
  if (err) return Wrap(err, "oss endpoint");
  if (u.scheme != "http" && u.scheme != "https") return NewError("oss endpoint: scheme must be http or https");
  if (u.host.empty()) return NewError("oss endpoint: no host");
  if (accessKeyId.empty() || accessKeySecret.empty()) return NewError("oss: access key id and secret must be set");
  // The constructor is private, so make_shared cannot reach it. A shared_ptr must own the object,
  // because GetBucket calls shared_from_this.
  std::shared_ptr<Client> c(new Client());
  c->scheme_ = u.scheme;
  c->host_ = u.host;
  c->bucketInPath_ = objstore::IsIpAddress(u.Hostname());
  c->accessKeyId_ = std::move(accessKeyId);
  c->accessKeySecret_ = std::move(accessKeySecret);
  if (!opts.httpClient) opts.httpClient = std::make_shared<http::Client>();
  c->opts_ = std::move(opts);
  return c;
}

std::string Client::ObjectUrl(std::string_view bucket, std::string_view key) const {
  // Slashes stay, so "a/b c" becomes "a/b%20c". An empty key leaves the URL ending in "/", which
  // is the form ListObjects uses.
  std::string escapedKey = objstore::UriEncode(key, true);
  if (bucketInPath_) return fmt::format("{}://{}/{}/{}", scheme_, host_, bucket, escapedKey);
  return fmt::format("{}://{}.{}/{}", scheme_, bucket, host_, escapedKey);
}

std::string Client::Signature(std::string_view method, std::string_view date, std::string_view resource) const {
  // Verb, Content-MD5, Content-Type, Date (or Expires), then the canonical resource; these
  // requests have no body and no x-oss- headers.
  std::string toSign = fmt::format("{}\n\n\n{}\n{}", method, date, resource);
  // Base64 text can hold "+", "/" and "=": fine in a header, but SignURL has to escape it for the
  // query.
  return StdBase64(HmacSha1(accessKeySecret_, toSign));
}

Result<objstore::ListPage> Bucket::ListObjects(const Context& ctx, const ListOptions& opts) const {
  const Client& c = *client_;
  // Keys come URL-encoded, so that one with characters XML cannot hold still lists. No parameter
  // is a sub-resource: the signed resource stays "/bucket/". The service reads a "+" in the query
  // as a plus sign, so a blank of the marker or prefix must go out as "%20".
  const std::map<std::string, std::string> q{{"encoding-type", "url"},
                                             {"marker", opts.marker},
                                             {"max-keys", std::to_string(opts.maxKeys)},
                                             {"prefix", opts.prefix}};
  auto [req, err] = http::NewRequest("GET", c.ObjectUrl(name_, "") + "?" + objstore::EncodeQuery(q));
  if (err) return err;
  // One text serves both the Date header and the signature; reading the clock twice could make
  // them differ and the signature fail.
  std::string date = objstore::HttpDate(Time::Now(*c.opts_.clock));
  req.header.Set("Date", date);
  req.header.Set("Authorization", "OSS " + c.accessKeyId_ + ":" + c.Signature("GET", date, "/" + name_ + "/"));
  auto [resp, doErr] = c.opts_.httpClient->Do(ctx, req);
  if (doErr) return doErr;
  auto [body, readErr] = objstore::ReadReply(*resp, "X-Oss-Request-Id", [](int status, objstore::ErrorDoc doc) {
    return Error(std::make_shared<ServiceError>(status, std::move(doc)));
  });
  if (readErr) return readErr;
  return objstore::ParseListPage(body);
}

Result<std::string> Bucket::SignURL(std::string_view key, std::string_view method, std::chrono::seconds expires) const {
  const Client& c = *client_;
  if (expires.count() < 0) return NewError("oss: negative URL expiry");
  if (method != "GET" && method != "PUT" && method != "HEAD" && method != "POST" && method != "DELETE") {
    return NewError("oss: unsupported method " + std::string(method));
  }
  // An absolute time in Unix seconds: at 1000 with 60 to go it is "1060". It takes the place of
  // the date in the signed text, so changing Expires in the URL breaks the signature. An expiry of
  // zero is accepted.
  std::string expiry = std::to_string(Time::Now(*c.opts_.clock).Unix() + expires.count());
  // The key is signed unescaped while ObjectUrl escapes it: "a b" is signed as it stands and sent
  // as "a%20b". The method is signed too, so a URL made for GET does not serve for PUT.
  std::string sig = c.Signature(method, expiry, "/" + name_ + "/" + std::string(key));
  return c.ObjectUrl(name_, key) + "?OSSAccessKeyId=" + url::QueryEscape(c.accessKeyId_) + "&Expires=" + expiry +
         "&Signature=" + url::QueryEscape(sig);
}

}  // namespace vamu::base::oss
