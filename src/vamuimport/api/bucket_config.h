// The bucket-configuration client (Manager): for one bucket and one account it asks the
// platform's bucket-configuration service for the bucket's domains and regions (the upload,
// download, resource and listing hosts per region), keeps region replies in a process-wide
// cache, and lists the bucket and makes private download URLs through the bucket-management
// client, learning the listing host from the regions unless one is configured.
//
// The region cache is shared by every Manager of the process and keyed by the query host, the
// access key and the bucket; one process-wide mutex serialises its fetches and is held across
// the network call, so concurrent look-ups of one bucket cause one fetch.
//
// Thread safety: GetBucketDomainsFromServer, GetBucketRegions, GetBucketRegionsFromServer and
// MakePrivateUrl may be called from any thread; ListWithParts (which may change the listing
// host) by one thread at a time, the Manager's lister.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "base/json.h"
#include "storage/auth/wrexmac.h"
#include "storage/rs/vamuapi/client.h"

namespace vamu::api {

struct Config {
  std::shared_ptr<const wrexmac::Mac> credentials;
  bool useHttps = false;
  std::string ucHost;   // bucket-configuration service host
  std::string rsfHost;  // listing host; empty: learnt from the regions
  std::shared_ptr<base::http::Transport> transport;  // null: NewTransport()
  base::Clock* clock = &base::RealClock();  // time of fetches and of the cache's validity
};

using ConfigOption = std::function<void(Config&)>;

// A Config whose ucHost is model::DefaultUcHost(), the options applied in order.
Config NewConfig(const std::vector<ConfigOption>& opts = {});
ConfigOption ConfigUseHttps(bool useHttps);
// An empty host leaves the value as it was.
ConfigOption ConfigUcHost(std::string host);
ConfigOption ConfigRsfHost(std::string host);
// A null transport leaves the value as it was.
ConfigOption ConfigClientTransport(std::shared_ptr<base::http::Transport> t);
ConfigOption ConfigCredentials(wrexmac::Mac mac);

struct Hosts {
  std::vector<std::string> domains;
  std::vector<std::string> old;
  // The first of domains, else the first of old, else "".
  std::string GetOneHost() const;
  // domains followed by old.
  std::vector<std::string> GetAllHosts() const;
};
inline auto JsonFields(const Hosts*) {
  using namespace base::json;
  return std::make_tuple(F("domains", &Hosts::domains), F("old", &Hosts::old));
}

struct Region {
  int64_t ttl = 0;  // seconds of validity
  std::string region;
  Hosts up, io, io_src, rs, rsf, api;
};
inline auto JsonFields(const Region*) {
  using namespace base::json;
  return std::make_tuple(F("ttl", &Region::ttl), F("region", &Region::region), F("up", &Region::up),
                         F("io", &Region::io), F("io_src", &Region::io_src), F("rs", &Region::rs),
                         F("rsf", &Region::rsf), F("api", &Region::api));
}

struct RegionGroup {
  std::vector<Region> hosts;
  int64_t fetchTime = 0;  // Unix seconds; not in JSON

  // True when every region's ttl + fetchTime >= now (always for a group without regions).
  bool Valid(int64_t now) const;
};
inline auto JsonFields(const RegionGroup*) {
  using namespace base::json;
  return std::make_tuple(F("hosts", &RegionGroup::hosts));
}

struct DomainInfo {
  std::optional<std::string> domain;
  std::optional<int64_t> domaintype;
  std::optional<int64_t> apiscope;
  std::optional<std::vector<std::string>> freeze_types;
  std::optional<std::string> tbl;
  std::optional<int64_t> uid;
  std::optional<bool> refresh;
  std::optional<int64_t> ctime;
  std::optional<int64_t> utime;
};
inline auto JsonFields(const DomainInfo*) {
  using namespace base::json;
  using D = DomainInfo;
  return std::make_tuple(F("domain", &D::domain, kOmitEmpty), F("domaintype", &D::domaintype, kOmitEmpty),
                         F("apiscope", &D::apiscope, kOmitEmpty), F("freeze_types", &D::freeze_types, kOmitEmpty),
                         F("tbl", &D::tbl, kOmitEmpty), F("uid", &D::uid, kOmitEmpty),
                         F("refresh", &D::refresh, kOmitEmpty), F("ctime", &D::ctime, kOmitEmpty),
                         F("utime", &D::utime, kOmitEmpty));
}

class Manager {
 public:
  Manager(bool useHttps, std::string ucHost, std::string bucket, std::shared_ptr<vamuapi::Client> client,
          base::Clock* clock);

  // GET ucHost + "/v3/domains?tbl=" + bucket.
  base::Result<std::vector<DomainInfo>> GetBucketDomainsFromServer(const base::Context& ctx,
                                                                   std::string_view bucket) const;
  // The manager's bucket's regions from the cache while valid, else from the service (stored).
  base::Result<RegionGroup> GetBucketRegions(const base::Context& ctx) const;
  // GET ucHost + "/v4/query?ak=" + access key + "&bucket=" + bucket, stamped with the time.
  base::Result<RegionGroup> GetBucketRegionsFromServer(const base::Context& ctx, std::string_view bucket) const;
  // One listing page of the manager's bucket (the last one comes with ErrEOF()), after learning
  // the listing host when none is configured.
  base::Result<vamuapi::ListPage> ListWithParts(const base::Context& ctx, std::string_view prefix,
                                                std::string_view marker, int limit);
  // baseUrl signed for download, valid for expires seconds (3600 when 0).
  std::string MakePrivateUrl(std::string_view baseUrl, uint32_t expires) const;

  const vamuapi::Client& client() const { return *client_; }
  const std::string& bucket() const { return bucket_; }

 private:
  base::Error get(const base::Context& ctx, const std::string& url, rpc::Ret ret) const;
  void getClientRsfHostIfNeeded(const base::Context& ctx);
  std::string cacheKey() const;
  int64_t now() const;

  bool useHttps_;
  std::string ucHost_;
  std::string bucket_;
  std::shared_ptr<vamuapi::Client> client_;
  base::Clock* clock_;
};

// Errors, checked in this order: "bucket is empty", "credentials is empty",
// "credentials.AccessKey is empty", "credentials.SecretKey is empty", and the invalid-bucket
// error for a name holding "/", "?", "#" or "..".
base::Result<std::shared_ptr<Manager>> NewManager(std::string bucket, const Config& cfg);

// Empties the process-wide region cache (for tests).
void ResetRegionCache();

}  // namespace vamu::api
