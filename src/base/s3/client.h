// A small client of the S3 API, for what the importer needs of an S3-compatible store: listing a
// bucket (version 1: by marker and prefix, at most 1000 keys a page, with the truncation flag),
// and presigned GET URLs. Requests are signed with Signature Version 4 in headers; URLs carry the
// signature in their query. Listings ask for URL-encoded keys. Object keys go into paths as they
// are ("." and ".." segments and doubled slashes included), escaped byte for byte.
//
// Thread safety: a Client is immutable once made; listings and presigning may run on any number
// of threads at once. Secrets never appear in error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/objstore/common.h"
#include "base/time.h"

namespace vamu::base::s3 {

struct Config {
  std::string accessKey;
  std::string secretKey;
  std::string region;
  // "https://host[:port]" or a bare host ("http://" then when disableSSL); empty: the public
  // endpoint of the region.
  std::string endpoint;
  // Bucket in the path ("host/bucket/key") rather than in the host ("bucket.host/key"). A bucket
  // whose name cannot be a host name, or an endpoint that is an IP address, puts it in the path
  // anyway.
  bool forcePathStyle = false;
  bool disableSSL = false;
  // The HTTP client of the requests; null: a default one.
  std::shared_ptr<http::Client> httpClient;
  // The clock that dates signatures.
  Clock* clock = &RealClock();
};

// A failed request: the HTTP status and what the service's error document said.
class ServiceError : public objstore::ServiceError {
 public:
  using objstore::ServiceError::ServiceError;
  // "NoSuchBucket: The specified bucket does not exist\n\tstatus code: 404, request id: R".
  std::string text() const override;
};

// The service error code of err's chain, or empty.
std::string ErrorCodeOf(const Error& err);

struct ListObjectsInput {
  std::string bucket;
  std::string prefix;
  std::string marker;
  int maxKeys = 1000;
};

class Client {
 public:
  // Fails for an endpoint that does not parse or names no host.
  static Result<std::unique_ptr<Client>> New(Config cfg);

  // One page of a version 1 listing.
  Result<objstore::ListPage> ListObjects(const Context& ctx, const ListObjectsInput& in) const;
  // A URL that GETs the object without further credentials for expires from now (at most seven
  // days).
  Result<std::string> PresignGetObject(std::string_view bucket, std::string_view key,
                                       std::chrono::seconds expires) const;

 private:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}

  struct Target {
    std::string scheme, host, path;  // path escaped
  };
  Target TargetOf(std::string_view bucket, std::string_view key) const;
  // "AKID/20061231/region/s3/aws4_request" and the signature of a canonical request.
  std::string Scope(const std::string& day) const;
  std::string Sign(const std::string& amzDate, const std::string& canonicalRequest) const;

  Config cfg_;
  std::string scheme_, host_;
  bool ipHost_ = false;
};

}  // namespace vamu::base::s3
