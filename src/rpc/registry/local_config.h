// The local settings of a client whose hosts and settings come from a Consul agent (the
// registry-fed client, client.h). A plain record, kept in a header of its own so that settings
// records which hold it (the upload client's) include little.
#pragma once

#include <string>
#include <tuple>

#include "base/json.h"

namespace vamu::base {
class Clock;
}

namespace vamu::registry {

// The reload period when none is set, in seconds.
inline constexpr int ConsulReloadSecs = 30;
// The agent address when none is set.
inline constexpr const char* DefaultAgentAddr = "127.0.0.1:8500";

struct LocalConfig {
  std::string AgentAddr;    // host:port of the agent; empty becomes DefaultAgentAddr
  int ReloadSecs = 0;       // reload period; 0 becomes ConsulReloadSecs; negative: no periodic reload
  std::string ServiceName;  // the service in the registry; required
  std::string Datacenter;   // datacenter of the instance query; part of the default file names
  std::string Host;         // when set, the Host header of the requests the call operations build
  std::string RemoteLock;   // lock file; empty: "<program dir>/<program>.<service>[.<dc>].remote.lock"
  std::string ConfName;     // cache file; empty: "<program dir>/<program>.<service>[.<dc>].reload.conf"
  std::string Tag;          // instance tag that selects the hosts; empty: every instance
  bool NotPanic = false;    // an agent that refuses connections at construction is an error, not a stop
  // Not serialised; for tests: the clock of the reload loop (null: the real clock).
  base::Clock* Clock = nullptr;
};
inline auto JsonFields(const LocalConfig*) {
  using namespace base::json;
  using L = LocalConfig;
  return std::make_tuple(F("agent_addr", &L::AgentAddr), F("reload_secs", &L::ReloadSecs),
                         F("service_name", &L::ServiceName), F("datacenter", &L::Datacenter), F("host", &L::Host),
                         F("remote_lock", &L::RemoteLock), F("conf_name", &L::ConfName), F("tag", &L::Tag),
                         F("not_panic", &L::NotPanic));
}

}  // namespace vamu::registry
