/*
 * Answers host lookups from a process-wide map and asks the service only when an entry is missing
 * or out of date. GetBucketInfo looks under the shared lock, calls bucketHosts with no lock held,
 * picks the list for its scheme and stores the result under the exclusive lock. A failed query is
 * returned and leaves the cache as it was.
 */
#include "storage/legacy/bucket_hosts.h"

#include <chrono>
#include <shared_mutex>

namespace vamu::v7api {

namespace {

struct Cache {
  std::shared_mutex bucketMu;
  std::map<std::string, BucketInfo, std::less<>> bucketCache;
};

Cache& TheCache() {
  static Cache c;
  return c;
}

}  // namespace

void ClearBucketCache() {
  auto& c = TheCache();
  std::unique_lock g(c.bucketMu);
  c.bucketCache.clear();
}

base::Result<HostsInfo> Client::bucketHosts(std::string_view accessKey, std::string_view bucket) const {
  base::url::Values form;
  form.Add("ak", std::string(accessKey));
  form.Add("bucket", std::string(bucket));
  HostsInfo info;
  if (base::Error err = GetCallWithForm(base::Context::Background(), &info, host_ + "/v1/query", form)) return err;
  return info;
}

base::Result<BucketInfo> Client::GetBucketInfo(std::string_view accessKey, std::string_view bucket) const {
  // The scheme is part of the key because it decides which of the reply's two lists is kept.
  const std::string key = std::string(accessKey) + ":" + std::string(bucket) + ":" + scheme_;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  auto& c = TheCache();
  {
    std::shared_lock g(c.bucketMu);
    auto it = c.bucketCache.find(key);
    if (it != c.bucketCache.end() && (it->second.Expire == 0 || it->second.Expire > now)) return it->second;
  }
  auto hosts = bucketHosts(accessKey, bucket);
  if (hosts.err) return hosts.err;
  const auto& m = scheme_ == "https" ? hosts.value.Https : hosts.value.Http;
  BucketInfo info;
  // With now at 1000 and a Ttl of 60, the entry serves until second 1059 and is queried again from
  // 1060.
  info.Expire = now + hosts.value.Ttl;
  if (auto up = m.find("up"); up != m.end()) info.UpHosts = up->second;
  if (auto io = m.find("io"); io != m.end() && !io->second.empty()) info.IoHost = io->second.front();
  std::unique_lock g(c.bucketMu);
  c.bucketCache[key] = info;
  return info;
}

}  // namespace vamu::v7api
