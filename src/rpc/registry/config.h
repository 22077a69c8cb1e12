// The settings record of the registry-fed client (the record it installs, saves to its cache
// file and loads from it), the registry's instances, and the pure rules that turn key/value
// pairs into load-balanced client settings and instances into hosts.
//
// Registry layout: every key of a service lies under "service/<name>"; each serialised field of
// lb::Config has the key "<prefix>/<json key>" ("service/up/hosts", "service/up/try_times",
// ...), plus "<prefix>/should_retry_codes" ("500,503"). Booleans take the texts "1", "t", "T",
// "TRUE", "true", "True" and their false twins, integers decimal text, lists and records JSON.
// A missing key or an empty value leaves the field zero.
//
// Pure functions and plain records: safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rpc/lb/config.h"

namespace vamu::registry {

using base::Error;
using base::Result;

// One registered instance of the service.
struct Service {
  std::string IP;
  int Port = 0;
  std::string Node;               // node name
  std::vector<std::string> Tags;
  std::string DC;                 // the node's datacenter
  std::string ID;                 // instance id

  // "http://<IP>:<Port>".
  std::string GetHost() const;
  const std::string& GetID() const { return ID; }
  bool operator==(const Service&) const = default;
};
inline auto JsonFields(const Service*) {
  using namespace base::json;
  return std::make_tuple(F("IP", &Service::IP), F("Port", &Service::Port), F("Node", &Service::Node),
                         F("Tags", &Service::Tags), F("DC", &Service::DC), F("ID", &Service::ID));
}
using Services = std::vector<Service>;

struct Config {
  lb::Config LbCfg;
  // The answer of the last instance query that changed it; none before any query.
  std::optional<registry::Services> Services;
  std::vector<int> RetryCodes;
  // "可创建文件[<lock file>]以强制使用本地配置": how to pin the client to its cache file.
  std::string LockFileHint;
};
inline auto JsonFields(const Config*) {
  using namespace base::json;
  return std::make_tuple(F("LbCfg", &Config::LbCfg), F("Services", &Config::Services),
                         F("retry_codes", &Config::RetryCodes), F("LockFileHint", &Config::LockFileHint));
}

// Key/value pairs as listed: full key -> value text.
using KVPairs = std::map<std::string, std::string>;

// Fills the serialised fields of cfg from the pairs under prefix. Errors: "invald config val :<v>
// of key:<k>, err: <parse error>" (booleans, integers), "invalid config val ..." (floats), or a
// JSON decoding error naming the key.
Error ParseGeneralField(const KVPairs& pairs, const std::string& prefix, lb::Config& cfg);
// The codes of "<prefix>/should_retry_codes" (decimal integers separated by ","; none when the
// key is missing or empty); an item that does not parse gives the parser's error.
Result<std::vector<int>> ParseShouldRetryCodes(const KVPairs& pairs, const std::string& prefix);
// The rule: a code in codes is retried; others follow def, or lb::ShouldRetry without def.
lb::CodeErrFunc ShouldRetryWithCodes(std::vector<int> codes, lb::CodeErrFunc def);

// Whether the instance lists differ: none against some, lengths, or any field of any element
// in order (the same instances in another order differ).
bool Changed(const std::optional<Services>& old, const std::optional<Services>& now);
// The hosts of the instances that carry tag (all of them when tag is empty), and the others.
std::pair<std::vector<std::string>, std::vector<std::string>> GetHostsByTag(const Services& services,
                                                                          const std::string& tag);

// The record as log lines show it: JSON with the passwords and queries of host and proxy URLs
// left out.
std::string LogText(const Config& cfg);

}  // namespace vamu::registry
