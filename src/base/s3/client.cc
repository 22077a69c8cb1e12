/*
 * Signs bucket listings through headers and object URLs through the query, with one key derivation
 * behind both. Client::New settles the endpoint, and TargetOf turns a bucket and key into a host
 * and an escaped path. Those same strings go into the canonical request and the URL, because the
 * service rebuilds the canonical request from what it receives and any difference spoils the
 * signature. Each call reads the clock once and uses that time text throughout.
 */
#include "base/s3/client.h"

#include <fmt/format.h>

#include <map>

#include "base/base64.h"
#include "base/digest.h"
#include "base/url/url.h"

namespace vamu::base::s3 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// 604800 seconds, the longest life that Signature Version 4 gives a presigned URL.
constexpr std::chrono::seconds kMaxPresignExpiry{7 * 24 * 3600};

// A bucket name that may stand as the first label of a host name.
bool HostCompatible(std::string_view bucket, bool https) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (https && bucket.find('.') != std::string_view::npos) return false;  // the certificate would not match
  for (size_t i = 0; i < bucket.size(); ++i) {
    char c = bucket[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Hyphens and dots may stand only inside the name: "a-b" passes, "-ab" and "ab." do not. Upper
    // case and "_" fail everywhere.
    if (!alnum && !((c == '-' || c == '.') && i > 0 && i + 1 < bucket.size())) return false;
  }
  // Two dots in a row would make an empty host label. This matters for http only, as https has
  // refused every dot above.
  return bucket.find("..") == std::string_view::npos;
}

}  // namespace

std::string ServiceError::text() const {
  return fmt::format("{}: {}\n\tstatus code: {}, request id: {}", doc_.code.empty() ? "UnknownError" : doc_.code,
                     doc_.message, status_, doc_.requestId);
}

std::string ErrorCodeOf(const Error& err) {
  const ErrorCoder* c = As<ErrorCoder>(err);
  return c ? c->ErrorCode() : "";
}

Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  std::string endpoint = cfg.endpoint;
  // The default region picks the host only. cfg.region stays empty, and the listing and presign
  // calls then refuse to sign.
  if (endpoint.empty()) endpoint = "s3." + (cfg.region.empty() ? std::string("us-east-1") : cfg.region) + ".amazonaws.com";
  if (endpoint.find("://") == std::string::npos) endpoint = (cfg.disableSSL ? "http://" : "https://") + endpoint;
  auto [u, err] = url::Parse(endpoint);
  if (err) return Wrap(err, "s3 endpoint");
  if (u.scheme != "http" && u.scheme != "https") return NewError("s3 endpoint: scheme must be http or https");
  if (u.host.empty()) return NewError("s3 endpoint: no host");
  // Must come before cfg is moved into the client; the requests use the pointer without a null
  // check.
  if (!cfg.httpClient) cfg.httpClient = std::make_shared<http::Client>();
  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  c->scheme_ = u.scheme;
  c->host_ = u.host;
  c->ipHost_ = objstore::IsIpAddress(u.Hostname());
  return c;
}

Client::Target Client::TargetOf(std::string_view bucket, std::string_view key) const {
  Target t{scheme_, host_, "/"};
  // With bucket "abc" and key "x/y", the path form gives "/abc/x/y" and the host form "/x/y". For
  // a listing the key is empty, giving "/abc" and "/".
  if (cfg_.forcePathStyle || ipHost_ || !HostCompatible(bucket, scheme_ == "https")) {
    t.path += objstore::UriEncode(bucket, false);
    if (!key.empty()) t.path += "/";
  } else {
    t.host = std::string(bucket) + "." + host_;
  }
  // Escaped once, here. S3 signs the path as sent, so escaping it again for the canonical request
  // would break the signature.
  t.path += objstore::UriEncode(key, true);
  return t;
}

std::string Client::Scope(const std::string& day) const {
  return fmt::format("{}/{}/s3/aws4_request", day, cfg_.region);
}

std::string Client::Sign(const std::string& amzDate, const std::string& canonicalRequest) const {
  std::string day = amzDate.substr(0, 8);
  std::string toSign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amzDate, Scope(day), Hex(Sha256(canonicalRequest)));
  // Each digest keys the next step, in the order day, region, service, terminator. These values
  // must match those in Scope, and the digests stay raw until the final Hex.
  std::string key = HmacSha256("AWS4" + cfg_.secretKey, day);
  key = HmacSha256(key, cfg_.region);
  key = HmacSha256(key, "s3");
  key = HmacSha256(key, "aws4_request");
  return Hex(HmacSha256(key, toSign));
}

Result<objstore::ListPage> Client::ListObjects(const Context& ctx, const ListObjectsInput& in) const {
  if (cfg_.region.empty()) return NewError("s3: no region to sign the request for");
  Target t = TargetOf(in.bucket, "");
  // Keys come URL-encoded, so that one with characters XML cannot hold still lists; every query
  // parameter is part of the signed canonical request.
  std::map<std::string, std::string> params{{"encoding-type", "url"}, {"max-keys", std::to_string(in.maxKeys)}};
  // An empty marker or prefix is left out altogether. Both must be in the map before the query is
  // built, since that one string is signed and sent.
  if (!in.marker.empty()) params["marker"] = in.marker;
  if (!in.prefix.empty()) params["prefix"] = in.prefix;
  std::string query = objstore::EncodeQuery(params);

  const std::string amzDate = objstore::AmzDate(Time::Now(*cfg_.clock));
  // The hash of an empty body, as a GET has none. It is sent as a header and stands twice in the
  // canonical request.
  const std::string payloadHash = Hex(Sha256(""));
  // Lower case and sorted, as the signature scheme demands; a header added here needs its line in
  // the canonical request at the same position, and a matching Set below.
  constexpr std::string_view kSigned = "host;x-amz-content-sha256;x-amz-date";
  std::string canonical = fmt::format("GET\n{}\n{}\nhost:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n\n{}\n{}", t.path,
                                      query, t.host, payloadHash, amzDate, kSigned, payloadHash);
  std::string auth = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm, cfg_.accessKey,
                                 Scope(amzDate.substr(0, 8)), kSigned, Sign(amzDate, canonical));

  auto [req, err] = http::NewRequest("GET", t.scheme + "://" + t.host + t.path + "?" + query);
  if (err) return err;
  req.header.Set("X-Amz-Date", amzDate);
  req.header.Set("X-Amz-Content-Sha256", payloadHash);
  req.header.Set("Authorization", std::move(auth));
  auto [resp, doErr] = cfg_.httpClient->Do(ctx, req);
  if (doErr) return doErr;
  auto [body, readErr] = objstore::ReadReply(*resp, "X-Amz-Request-Id", [](int status, objstore::ErrorDoc doc) {
    // A 404 without an error document still gets a code, so ErrorCodeOf returns "NotFound" rather
    // than an empty string.
    if (doc.code.empty() && status == 404) doc.code = "NotFound";
    return Error(std::make_shared<ServiceError>(status, std::move(doc)));
  });
  if (readErr) return readErr;
  return objstore::ParseListPage(body);
}

Result<std::string> Client::PresignGetObject(std::string_view bucket, std::string_view key,
                                             std::chrono::seconds expires) const {
  if (cfg_.region.empty()) return NewError("s3: no region to sign the URL for");
  // Both ends are allowed: 1 and 604800 seconds pass, 0 and 604801 do not.
  if (expires.count() < 1 || expires > kMaxPresignExpiry) {
    return NewError(fmt::format("s3: presign expiry {}s outside 1s to {}s", expires.count(), kMaxPresignExpiry.count()));
  }
  Target t = TargetOf(bucket, key);
  const std::string amzDate = objstore::AmzDate(Time::Now(*cfg_.clock));
  std::map<std::string, std::string> params{
      {"X-Amz-Algorithm", std::string(kAlgorithm)},
      {"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"},
      {"X-Amz-Credential", cfg_.accessKey + "/" + Scope(amzDate.substr(0, 8))},
      {"X-Amz-Date", amzDate},
      {"X-Amz-Expires", std::to_string(expires.count())},
      {"X-Amz-SignedHeaders", "host"},
  };
  // Only the host is signed, so whoever opens the URL needs no special headers. EncodeQuery sorts
  // the parameters and writes the slashes of the credential as "%2F", as the canonical form
  // requires.
  std::string canonical =
      fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", t.path, objstore::EncodeQuery(params), t.host);
  // Added only after the canonical request is built, because the signature cannot cover itself.
  // The second EncodeQuery yields the signed parameters unchanged, plus this one.
  params["X-Amz-Signature"] = Sign(amzDate, canonical);
  return t.scheme + "://" + t.host + t.path + "?" + objstore::EncodeQuery(params);
}

}  // namespace vamu::base::s3
