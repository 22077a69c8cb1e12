// The outside services the scheduler calls, as narrow seams: the destination bucket's record,
// the bucket's regions (upload and resource hosts) and the resource service's stat call. The
// program fills them with the platform's clients; tests fill them with fakes.
//
// Every function may be called from several threads at once (the stat call from every "/acquire"
// handler); the others run on the scheduler's set-up thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/xlog/xlog.h"
#include "vamuimport/model/config.h"
#include "vamuimport/source/source.h"

namespace vamu::scheduler {

// The fields of the destination bucket's record that the scheduler uses.
struct BucketRecord {
  std::string tbl;     // bucket name
  uint32_t itbl = 0;   // internal table id
  std::string region;  // region id
};

// One region of a bucket as the bucket-configuration service describes it: the hosts of each
// service, the current domains first and the old ones after.
struct HostGroup {
  std::vector<std::string> domains;
  std::vector<std::string> old;
};
struct BucketRegion {
  HostGroup up;
  HostGroup rs;
};

// A stat request for "bucket:key" at the resource service: no error when the key exists, else
// the error of the call (statuses 612 and 631 mean the key or the bucket does not exist). The
// call must end when ctx ends.
using StatFunc = std::function<base::Error(const base::Context& ctx, const xlog::LoggerPtr& xl,
                                           const std::string& bucket, const std::string& key)>;

struct Services {
  // The record of conf.dst_bucket from the bucket-record service at conf.uc_host, signed with the
  // destination keys.
  std::function<base::Result<BucketRecord>(const model::Config& conf)> fetchBucket;
  // The regions of a bucket from the bucket-configuration service (conf.uc_host, use_https,
  // insecure_skip_verify, the destination keys); the process-wide region cache is the
  // implementation's.
  std::function<base::Result<std::vector<BucketRegion>>(const model::Config& conf, const std::string& bucket)>
      bucketRegions;
  // Builds the resource-service client over hosts (tried in turn, conf.rs_max_try_times tries,
  // retries by rsShouldRetry, signed with the destination keys) and returns its stat call.
  std::function<StatFunc(const model::Config& conf, const std::vector<std::string>& hosts)> newResourceClient;
  // Builds the source for the settings; source::New when unset.
  std::function<std::unique_ptr<source::Source>(const model::Src& src)> newSource;
  // Wall time and the sleeps of the background loops; the real clock when null.
  base::Clock* clock = nullptr;
};

// The retry rule of the resource-service client for one attempt: try again only when the attempt
// failed (an error, or a code other than 200) and the code is neither 4xx, nor 631, nor 612.
bool rsShouldRetry(int code, const base::Error& err);

}  // namespace vamu::scheduler
