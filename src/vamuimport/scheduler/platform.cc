/*
 * Wires the scheduler to the real platform by filling a Services record with plain functions.
 * NewScheduler asks for the bucket's regions only when no usable rs_host is configured, then
 * builds the stat call once over the hosts it settled on. Run later fetches the destination
 * bucket's record, and may ask for the regions again to find up hosts. The functions share no
 * state of their own here; each takes what it needs from the configuration passed in.
 */
#include "vamuimport/scheduler/platform.h"

#include <chrono>
#include <utility>

#include "rpc/lb/client.h"
#include "storage/auth/digest.h"
#include "storage/auth/wrexmac.h"
#include "storage/rs/entry.h"
#include "storage/rs/tblmgr_client.h"
#include "storage/rs/uri.h"
#include "vamuimport/api/bucket_config.h"
#include "vamuimport/api/transport.h"
#include "vamuimport/source/factory.h"

namespace vamu::scheduler {

namespace {

// The destination bucket's record from the bucket-record service at uc_host, signed with the
// destination keys over the engine's default transport; the request logger writes nothing of its
// own.
base::Result<BucketRecord> FetchBucket(const model::Config& conf) {
  auto signer = wrexmac::NewTransport(wrexmac::Mac{conf.dst_access_key, conf.dst_secret_key}, nullptr);
  tblmgr::v2::Client client = tblmgr::v2::New(conf.uc_host, std::move(signer));
  auto [entry, err] = client.Bucket(xlog::NewDummy(), conf.dst_bucket);
  if (err) return err;
  // Itbl stays a number here; getDstBucketEntry turns it into base 36 text, so 71 becomes "1z".
  return BucketRecord{std::move(entry.Tbl), entry.Itbl, std::move(entry.Region)};
}

HostGroup HostGroupOf(const api::Hosts& h) { return HostGroup{h.domains, h.old}; }

// The bucket's regions through the bucket-configuration client (and its process-wide cache).
base::Result<std::vector<BucketRegion>> BucketRegions(const model::Config& conf, const std::string& bucket) {
  auto transport = api::NewTransport({api::TransportInsecureSkipVerify(conf.src.insecure_skip_verify)});
  api::Config cfg = api::NewConfig({
      api::ConfigUseHttps(conf.src.use_https),
      api::ConfigUcHost(conf.uc_host),
      api::ConfigClientTransport(std::move(transport)),
      api::ConfigCredentials(wrexmac::Mac{conf.dst_access_key, conf.dst_secret_key}),
  });
  // An error from here or from the look-up below need not stop the scheduler: NewScheduler falls
  // back to conf::RS_HOST(), and the up hosts to the built-in region map.
  auto [manager, err] = api::NewManager(bucket, cfg);
  if (err) return err;
  auto [group, gerr] = manager->GetBucketRegions(base::Context::Background());
  if (gerr) return gerr;
  std::vector<BucketRegion> out;
  out.reserve(group.hosts.size());
  // Keeps the service's order, which matters because getBucketRegionFromServer uses only the first
  // region.
  for (const api::Region& r : group.hosts) out.push_back(BucketRegion{HostGroupOf(r.up), HostGroupOf(r.rs)});
  return out;
}

// The resource-service client over hosts, signed with the destination keys, and its stat call.
StatFunc NewResourceClient(const model::Config& conf, const std::vector<std::string>& hosts) {
  base::http::Dialer dialer;
  dialer.timeout = std::chrono::seconds(30);
  dialer.keepAlive = std::chrono::seconds(30);
  auto transport = api::NewTransport({
      api::TransportInsecureSkipVerify(conf.src.insecure_skip_verify),
      api::TransportResponseHeaderTimeout(std::chrono::seconds(30)),
      api::TransportDialer(dialer),
  });
  auto signer = digest::NewTransport(digest::Mac{{conf.dst_access_key, conf.dst_secret_key}}, std::move(transport));
  lb::Config cfg;
  cfg.Hosts = hosts;
  cfg.TryTimes = conf.rs_max_try_times;
  cfg.FailRetryIntervalS = -1;
  // With this rule a 503 is tried again, while a 404, 612 or 631 is taken as the final answer.
  cfg.ShouldRetry = rsShouldRetry;
  lb::CtxClient client = lb::NewCtxClient(cfg, std::move(signer));
  // The closure owns the client and captures neither conf nor hosts, so it may outlive both.
  return [client = std::move(client)](const base::Context& ctx, const xlog::LoggerPtr& xl, const std::string& bucket,
                                      const std::string& key) -> base::Error {
    rs::Entry entry;
    // The reply's entry is dropped; callers learn only whether the stat succeeded.
    return client.GetCall(xlog::NewContext(ctx, xl), &entry, "/stat/" + uri::Encode(bucket + ":" + key));
  };
}

}  // namespace

Services PlatformServices() {
  Services s;
  // NewScheduler returns an error if this or either of the next two is unset, but supplies its own
  // defaults for newSource and clock.
  s.fetchBucket = FetchBucket;
  s.bucketRegions = BucketRegions;
  s.newResourceClient = NewResourceClient;
  s.newSource = source::New;
  s.clock = &base::RealClock();
  return s;
}

}  // namespace vamu::scheduler
