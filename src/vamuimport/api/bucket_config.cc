/*
 * Looks up a bucket's domains and regions on a configuration host and lists the bucket through the
 * host its region names. NewManager checks the settings and builds the client that a Manager then
 * uses for its requests. Region replies go through a cache shared between Managers, guarded by a
 * fetch lock and aged by each region's ttl. Listing first settles the client's RSFHost from those
 * regions, and falls back to the host already set when the lookup yields nothing.
 */
#include "vamuimport/api/bucket_config.h"

#include "base/io.h"
#include "base/url/url.h"
#include "foundation/log/log.h"
#include "storage/rs/bucket_entry.h"
#include "vamuimport/api/endpoint.h"
#include "vamuimport/api/region_cache.h"
#include "vamuimport/api/transport.h"
#include "vamuimport/model/config.h"

namespace vamu::api {

namespace http = base::http;

namespace {

// The most bytes of a bucket-configuration reply that are read.
constexpr int64_t kMaxReplyBytes = 16 << 20;

}  // namespace

// Options run in the order given over the defaults, so a later option overrides an earlier one for
// the same field.
Config NewConfig(const std::vector<ConfigOption>& opts) {
  Config cfg;
  cfg.ucHost = model::DefaultUcHost();
  for (const auto& o : opts) o(cfg);
  return cfg;
}

ConfigOption ConfigUseHttps(bool useHttps) {
  return [useHttps](Config& c) { c.useHttps = useHttps; };
}

ConfigOption ConfigUcHost(std::string host) {
  return [host = std::move(host)](Config& c) {
    // An empty host is ignored, which keeps the default or an earlier option's value.
    if (!host.empty()) c.ucHost = host;
  };
}

ConfigOption ConfigRsfHost(std::string host) {
  return [host = std::move(host)](Config& c) {
    if (!host.empty()) c.rsfHost = host;
  };
}

ConfigOption ConfigClientTransport(std::shared_ptr<http::Transport> t) {
  return [t = std::move(t)](Config& c) {
    if (t) c.transport = t;
  };
}

ConfigOption ConfigCredentials(wrexmac::Mac mac) {
  // The key pair is held behind a shared pointer to const, so copies of the option and the configs
  // it fills share one Mac.
  return [mac = std::make_shared<const wrexmac::Mac>(std::move(mac))](Config& c) { c.credentials = mac; };
}

// Entries of domains win over those of old; an empty result means that neither list has a host.
std::string Hosts::GetOneHost() const {
  if (!domains.empty()) return domains.front();
  if (!old.empty()) return old.front();
  return "";
}

std::vector<std::string> Hosts::GetAllHosts() const {
  std::vector<std::string> all = domains;
  all.insert(all.end(), old.begin(), old.end());
  return all;
}

bool RegionGroup::Valid(int64_t now) const {
  for (const auto& r : hosts) {
    // One expired region makes the whole group stale. With fetchTime 1000 and ttl 300, the region
    // is valid up to and including 1300 and expired at 1301.
    if (r.ttl + fetchTime < now) return false;
  }
  return true;
}

base::Result<std::shared_ptr<Manager>> NewManager(std::string bucket, const Config& cfg) {
  if (bucket.empty()) return base::NewError("bucket is empty");
  // The null test must come before the key checks, which dereference the pointer.
  if (!cfg.credentials) return base::NewError("credentials is empty");
  if (cfg.credentials->AccessKey.empty()) return base::NewError("credentials.AccessKey is empty");
  if (cfg.credentials->SecretKey.empty()) return base::NewError("credentials.SecretKey is empty");
  if (!tblmgr::PathSafeBucket(bucket)) return tblmgr::ErrInvalidBucket();

  vamuapi::Config vc;
  vc.AccessKey = cfg.credentials->AccessKey;
  vc.SecretKey = cfg.credentials->SecretKey;
  // An unset host becomes the default endpoint here, which getClientRsfHostIfNeeded later
  // recognises and replaces with the region's host.
  vc.RSFHost = CreateEndPoint(cfg.useHttps, cfg.rsfHost.empty() ? vamuapi::DefaultRsfHostName() : cfg.rsfHost);
  vc.Transport = cfg.transport ? cfg.transport : NewTransport();
  auto client = vamuapi::New(0, &vc);
  // The clock is borrowed as a raw pointer, so one supplied in cfg must outlive the Manager and
  // its client. Both get the same clock.
  base::Clock* clock = cfg.clock ? cfg.clock : &base::RealClock();
  client->clock = clock;
  std::string ucHost = CreateEndPoint(cfg.useHttps, cfg.ucHost.empty() ? model::DefaultUcHost() : cfg.ucHost);
  return std::make_shared<Manager>(cfg.useHttps, std::move(ucHost), std::move(bucket), std::move(client), clock);
}

Manager::Manager(bool useHttps, std::string ucHost, std::string bucket, std::shared_ptr<vamuapi::Client> client,
                 base::Clock* clock)
    : useHttps_(useHttps),
      ucHost_(std::move(ucHost)),
      bucket_(std::move(bucket)),
      client_(std::move(client)),
      clock_(clock) {}

// Whole seconds since the clock's epoch, the unit in which RegionGroup::Valid adds ttl to
// fetchTime.
int64_t Manager::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

base::Error Manager::get(const base::Context& ctx, const std::string& url, rpc::Ret ret) const {
  auto req = http::NewRequest("GET", url);
  if (req.err) return req.err;
  auto resp = client_->Do(ctx, req.value);
  if (resp.err) return resp.err;
  auto& r = *resp.value;
  // Without a target there is nothing to decode into, so the body is discarded and closed before
  // the error returns.
  if (!ret) {
    rpc::DiscardAndClose(*r.body);
    return base::NewError("response is empty");
  }
  // Integer division accepts the whole 2xx range: 204 / 100 is 2, while 302 / 100 is 3 and returns
  // the status text as the error.
  if (r.statusCode / 100 != 2) {
    http::DrainAndClose(r);
    return base::NewError(r.status);
  }
  auto body = base::ReadAllAtMost(*r.body, kMaxReplyBytes);
  // Closing before the error test releases the body whether or not the read succeeded.
  r.body->Close();
  if (body.err) return body.err;
  return ret.DecodeJson(body.value);
}

base::Result<std::vector<DomainInfo>> Manager::GetBucketDomainsFromServer(const base::Context& ctx,
                                                                          std::string_view bucket) const {
  if (bucket.empty()) return base::NewError("bucket is empty");
  if (!tblmgr::PathSafeBucket(bucket)) return tblmgr::ErrInvalidBucket();
  // The bucket is escaped because it becomes a query value, where characters such as "&" would
  // otherwise start another parameter.
  std::string url = CreateEndPoint(useHttps_, ucHost_) + "/v3/domains?tbl=" + base::url::QueryEscape(bucket);
  std::vector<DomainInfo> domains;
  if (base::Error err = get(ctx, url, &domains)) {
    log::Errorf("get bucket domains:{} error:{}", url, base::ErrText(err));
    return err;
  }
  log::Debugf("get bucket domains:{} response:{}", url, base::json::Encode(domains));
  return domains;
}

base::Result<RegionGroup> Manager::GetBucketRegionsFromServer(const base::Context& ctx,
                                                              std::string_view bucket) const {
  if (!tblmgr::PathSafeBucket(bucket)) return tblmgr::ErrInvalidBucket();
  std::string url = CreateEndPoint(useHttps_, ucHost_) + "/v4/query?ak=" +
                    base::url::QueryEscape(client_->AccessKey) + "&bucket=" + base::url::QueryEscape(bucket);
  RegionGroup group;
  if (base::Error err = get(ctx, url, &group)) {
    log::Errorf("get bucket regions:{} error:{}", url, base::ErrText(err));
    return err;
  }
  // Stamped after the reply has been decoded, so ttl counts from the Manager's own clock at
  // arrival. Valid depends on this value.
  group.fetchTime = now();
  log::Debugf("get bucket regions:{} response:{}", url, base::json::Encode(group));
  return group;
}

// Managers with the same configuration endpoint, access key and bucket share one cache entry; a
// difference in one of the three gives another entry.
std::string Manager::cacheKey() const {
  return CreateEndPoint(useHttps_, ucHost_) + "\n" + client_->AccessKey + "\n" + bucket_;
}

// A fresh cached group is returned without taking the fetch lock. On a miss, the lock is held
// through the server request, so callers that miss together send one request when it succeeds. A
// failure is not stored, and the next caller asks the server again.
base::Result<RegionGroup> Manager::GetBucketRegions(const base::Context& ctx) const {
  std::string key = cacheKey();
  if (auto g = regioncache::Find(key); g && g->Valid(now())) return *g;
  std::lock_guard lock(regioncache::FetchLock());
  // Looked up again because another thread may have stored a fresh group while this one waited for
  // the lock.
  if (auto g = regioncache::Find(key); g && g->Valid(now())) return *g;
  auto fresh = GetBucketRegionsFromServer(ctx, bucket_);
  if (fresh.err) return fresh.err;
  regioncache::Store(key, fresh.value);
  return fresh;
}

void Manager::getClientRsfHostIfNeeded(const base::Context& ctx) {
  // A host other than the default, whether configured or found by an earlier call, is kept. The
  // lookup runs only while the host is empty or the default endpoint.
  if (!client_->RSFHost.empty() && client_->RSFHost != CreateEndPoint(useHttps_, vamuapi::DefaultRsfHostName())) {
    return;
  }
  auto regions = GetBucketRegions(ctx);
  // Lookup failures are only logged: the listing that follows still runs with the host already
  // set.
  if (regions.err) {
    log::Warnf("get rsf host error:{}", base::ErrText(regions.err));
    return;
  }
  if (regions.value.hosts.empty()) {
    log::Warnf("regions is empty");
    return;
  }
  // Only the first region in the reply is consulted, even when later ones name listing hosts.
  std::string host = regions.value.hosts.front().rsf.GetOneHost();
  if (host.empty()) {  // a region without listing hosts: keep the one that may still serve
    log::Warnf("rsf host is empty");
    return;
  }
  client_->RSFHost = CreateEndPoint(useHttps_, host);
}

base::Result<vamuapi::ListPage> Manager::ListWithParts(const base::Context& ctx, std::string_view prefix,
                                                       std::string_view marker, int limit) {
  // Must run before the listing call, which goes out through the same client whose RSFHost this
  // may change.
  getClientRsfHostIfNeeded(ctx);
  return client_->Bucket(bucket_).ListWithParts(ctx, prefix, marker, limit);
}

std::string Manager::MakePrivateUrl(std::string_view baseUrl, uint32_t expires) const {
  vamuapi::GetPolicy policy{expires};
  return client_->MakePrivateUrl(baseUrl, &policy);
}

// The cache does not belong to one Manager, so clearing it makes each of them query the server
// again on its next region lookup.
void ResetRegionCache() { regioncache::Clear(); }

}  // namespace vamu::api
