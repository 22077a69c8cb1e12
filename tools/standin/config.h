// The stand-in platform's configuration: accounts with their keys, buckets with their owner,
// region and internal table id, objects to load at start, keys to report as deleted, the
// storage directory, the number of extra upload listeners and, for a restart on the same
// addresses, the ports of the listeners. Read once at start from a JSON file (unknown keys
// refused). A bucket (or, with the top-level switch, every bucket) may drop the bytes of what is
// stored in it and keep only the records and digests, for runs that write more than the storage
// directory holds; downloads of such objects answer 410, and they are gone after a restart.
//
// A Config is a plain value: one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vamu::standin {

struct AccountConfig {
  std::string access_key;
  std::string secret_key;
  uint32_t uid = 0;
};

struct BucketConfig {
  std::string name;
  std::string owner;  // access key of the owning account
  std::string region = "z0";
  uint32_t itbl = 0;
  bool is_private = true;            // downloads need a signed URL
  std::vector<std::string> domains;  // empty: one domain on the download listener
  int64_t ttl = 86400;               // seconds of validity of its region reply
  bool drop_bytes = false;           // keep records and digests only
};

struct ObjectConfig {
  std::string bucket;
  std::string key;
  std::string data;  // the bytes, as text
  std::string file;  // or a file to copy them from
  std::string mime_type;
};

struct DeletedConfig {
  std::string bucket;
  std::string key;
};

struct Config {
  std::string storage_dir;
  std::vector<AccountConfig> accounts;
  std::vector<BucketConfig> buckets;
  std::vector<ObjectConfig> objects;
  std::vector<DeletedConfig> deleted;
  int extra_up_listeners = 0;
  // Port by listener name ("admin", "uc", "rs", "rsf", "io", "query", "up", "up1", ...); a
  // listener not named here takes a free port.
  std::map<std::string, int> ports;
  int64_t max_put_bytes = int64_t{8} << 30;   // body limit of a one-request upload
  int64_t max_part_bytes = int64_t{1} << 30;  // body limit of one part
  int64_t list_limit = 1000;                  // largest listing page
  bool drop_bytes = false;                    // every bucket keeps records and digests only
};

// Whether the bytes stored in bucket are dropped.
inline bool DropsBytes(const Config& c, const std::string& bucket) {
  if (c.drop_bytes) return true;
  for (const auto& b : c.buckets)
    if (b.name == bucket) return b.drop_bytes;
  return false;
}

inline auto JsonFields(const AccountConfig*) {
  using namespace base::json;
  return std::make_tuple(F("access_key", &AccountConfig::access_key), F("secret_key", &AccountConfig::secret_key),
                         F("uid", &AccountConfig::uid));
}
inline auto JsonFields(const BucketConfig*) {
  using namespace base::json;
  return std::make_tuple(F("name", &BucketConfig::name), F("owner", &BucketConfig::owner),
                         F("region", &BucketConfig::region), F("itbl", &BucketConfig::itbl),
                         F("private", &BucketConfig::is_private), F("domains", &BucketConfig::domains),
                         F("ttl", &BucketConfig::ttl), F("drop_bytes", &BucketConfig::drop_bytes));
}
inline auto JsonFields(const ObjectConfig*) {
  using namespace base::json;
  return std::make_tuple(F("bucket", &ObjectConfig::bucket), F("key", &ObjectConfig::key),
                         F("data", &ObjectConfig::data), F("file", &ObjectConfig::file),
                         F("mime_type", &ObjectConfig::mime_type));
}
inline auto JsonFields(const DeletedConfig*) {
  using namespace base::json;
  return std::make_tuple(F("bucket", &DeletedConfig::bucket), F("key", &DeletedConfig::key));
}
inline auto JsonFields(const Config*) {
  using namespace base::json;
  return std::make_tuple(F("storage_dir", &Config::storage_dir), F("accounts", &Config::accounts),
                         F("buckets", &Config::buckets), F("objects", &Config::objects),
                         F("deleted", &Config::deleted), F("extra_up_listeners", &Config::extra_up_listeners),
                         F("ports", &Config::ports),
                         F("max_put_bytes", &Config::max_put_bytes), F("max_part_bytes", &Config::max_part_bytes),
                         F("list_limit", &Config::list_limit), F("drop_bytes", &Config::drop_bytes));
}

// Decodes and checks a configuration: a storage directory, accounts with both keys and no
// access key twice, buckets with a name that fits in a path, a known owner and no name twice.
base::Result<Config> ParseConfig(std::string_view text);

}  // namespace vamu::standin
