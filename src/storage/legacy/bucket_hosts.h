// The older client library's bucket-hosts client: finds a bucket's upload and download hosts
// through the "/v1/query" service and keeps them in a process-wide cache until their time to
// live runs out. The cache is read under a reader lock and written under a writer lock; two
// threads that miss at once both query, and the later write wins.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "rpc/rpc/ctx_client.h"

namespace vamu::v7api {

struct BucketInfo {
  std::vector<std::string> UpHosts;
  std::string IoHost;
  int64_t Expire = 0;  // Unix seconds; 0: never expires
};
inline auto JsonFields(const BucketInfo*) {
  using namespace base::json;
  return std::make_tuple(F("up", &BucketInfo::UpHosts), F("io", &BucketInfo::IoHost),
                         F("expire", &BucketInfo::Expire));
}

struct HostsInfo {
  int64_t Ttl = 0;
  std::map<std::string, std::vector<std::string>> Http;
  std::map<std::string, std::vector<std::string>> Https;
};
inline auto JsonFields(const HostsInfo*) {
  using namespace base::json;
  return std::make_tuple(F("ttl", &HostsInfo::Ttl), F("http", &HostsInfo::Http), F("https", &HostsInfo::Https));
}

class Client : public rpc::CtxClient {
 public:
  // host: the service's base URL; scheme "https" selects the https host lists.
  Client(rpc::CtxClient conn, std::string host, std::string scheme)
      : rpc::CtxClient(std::move(conn)), host_(std::move(host)), scheme_(std::move(scheme)) {}

  base::Result<BucketInfo> GetBucketInfo(std::string_view accessKey, std::string_view bucket) const;
  base::Result<HostsInfo> bucketHosts(std::string_view accessKey, std::string_view bucket) const;

  // The clock of expiry (tests replace it).
  base::Clock* clock = &base::RealClock();

 private:
  std::string host_;
  std::string scheme_;
};

// Empties the process-wide cache (for tests).
void ClearBucketCache();

}  // namespace vamu::v7api
