// The process-wide cache of bucket regions used by the bucket-configuration client: a map
// from a key (query host, access key, bucket) to the last region group fetched for it, and the
// one mutex that serialises fetches across the process.
//
// Find and Store may be called from any thread (the map has a lock of its own); FetchLock is
// held by a fetching thread across its network call.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "vamuimport/api/bucket_config.h"

namespace vamu::api::regioncache {

std::optional<RegionGroup> Find(const std::string& key);
void Store(const std::string& key, RegionGroup group);
void Clear();
std::mutex& FetchLock();

}  // namespace vamu::api::regioncache
