// A small client of the OSS API, for what the importer needs of an OSS bucket: listing (by marker
// and prefix, at most 1000 keys a page, with the next marker and the truncation flag; keys asked
// for URL-encoded; query values escaped byte for byte, a blank as "%20"), service errors that
// carry the HTTP status, error code, message and request id, and signed GET URLs. Requests are
// signed with the service's header signature (HMAC-SHA1 over the verb, the date and the canonical
// resource); URLs carry OSSAccessKeyId, Expires and Signature in their query. A host name endpoint
// puts the bucket in the host ("bucket.host/key"); an IP address endpoint puts it in the path
// ("host/bucket/key"). Keys go into paths as they are, escaped byte for byte.
//
// Thread safety: a Client and its Buckets are immutable; any number of threads may list and sign
// at once. Secrets never appear in error texts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/objstore/common.h"

namespace vamu::base::oss {

// A failed request as the service answered it.
class ServiceError : public objstore::ServiceError {
 public:
  using objstore::ServiceError::ServiceError;
  // "oss: service returned error: StatusCode=403, ErrorCode=AccessDenied, ErrorMessage=\"...\",
  // RequestId=R".
  std::string text() const override;
};

struct Options {
  // The HTTP client of the requests; null: a default one.
  std::shared_ptr<http::Client> httpClient;
  // The clock that dates requests and URL expiries.
  Clock* clock = &RealClock();
};

struct ListOptions {
  std::string marker;
  std::string prefix;
  int maxKeys = 1000;
};

class Client;

// One bucket of a client; a value, cheap to copy.
class Bucket {
 public:
  // One listing page; both marker and prefix are sent, also when empty.
  Result<objstore::ListPage> ListObjects(const Context& ctx, const ListOptions& opts) const;
  // A URL that performs method on the object without further credentials for expires from now.
  Result<std::string> SignURL(std::string_view key, std::string_view method, std::chrono::seconds expires) const;
  const std::string& name() const { return name_; }

 private:
  friend class Client;
  Bucket(std::shared_ptr<const Client> client, std::string name) : client_(std::move(client)), name_(std::move(name)) {}
  std::shared_ptr<const Client> client_;
  std::string name_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // endpoint: "http(s)://host[:port]" or a bare host (then http). Fails for an endpoint that
  // does not parse or names no host, and for empty keys.
  static Result<std::shared_ptr<Client>> New(std::string_view endpoint, std::string accessKeyId,
                                             std::string accessKeySecret, Options opts = {});
  // The bucket handle; no request is made.
  Bucket GetBucket(std::string name) const { return Bucket(shared_from_this(), std::move(name)); }

 private:
  friend class Bucket;
  Client() = default;
  // scheme://host/ with the bucket where the endpoint kind puts it, then the escaped key.
  std::string ObjectUrl(std::string_view bucket, std::string_view key) const;
  // Base64 of HMAC-SHA1 over the text to sign.
  std::string Signature(std::string_view method, std::string_view date, std::string_view resource) const;

  std::string scheme_, host_;
  bool bucketInPath_ = false;
  std::string accessKeyId_, accessKeySecret_;
  Options opts_;
};

}  // namespace vamu::base::oss
