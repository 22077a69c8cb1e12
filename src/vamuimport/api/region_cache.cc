/*
 * Keeps region groups in one mutex-guarded map; Find copies an entry out whatever its age, so
 * judging validity is left to the caller.
 */
#include "vamuimport/api/region_cache.h"

#include <map>

namespace vamu::api::regioncache {

namespace {

struct Cache {
  std::mutex mu;
  std::map<std::string, RegionGroup> groups;
};

Cache& TheCache() {
  static Cache c;
  return c;
}

}  // namespace

std::optional<RegionGroup> Find(const std::string& key) {
  auto& c = TheCache();
  std::lock_guard g(c.mu);
  auto it = c.groups.find(key);
  if (it == c.groups.end()) return std::nullopt;
  return it->second;
}

void Store(const std::string& key, RegionGroup group) {
  auto& c = TheCache();
  std::lock_guard g(c.mu);
  c.groups[key] = std::move(group);
}

void Clear() {
  auto& c = TheCache();
  std::lock_guard g(c.mu);
  c.groups.clear();
}

// Separate from the map's mutex, so Find and Store still work while a fetching thread holds this
// one.
std::mutex& FetchLock() {
  static std::mutex m;
  return m;
}

}  // namespace vamu::api::regioncache
