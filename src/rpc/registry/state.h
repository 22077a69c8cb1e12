// The shared state behind the registry-fed client's handles, and its reloads. Internal to the
// registry client (client.cc, reload.cc).
//
// mu guards cfg and underlying; lastCfgIndex and md5sum are touched only inside reloads, which
// the de-duplicator runs one at a time. The destructor cancels ctx, which ends the reload loop's
// sleep and any registry call in flight, then joins the loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/single_flight.h"
#include "rpc/lb/client.h"
#include "rpc/registry/config.h"
#include "rpc/registry/kv_client.h"
#include "rpc/registry/local_config.h"

namespace vamu::registry {

struct State {
  State(LocalConfig lc, std::shared_ptr<KVClient> kv, lb::TransportPtr tr, lb::CodeErrFunc retry);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Config NewConfig() const;
  // One reload, through the de-duplicator.
  Error reload();
  // A reload that installs the placeholder host when it fails and no client is installed.
  Error forceReload();
  // Starts the reload loop (nothing when ReloadSecs is not positive).
  void startLoop();

  const LocalConfig lc;
  const std::shared_ptr<KVClient> kv;
  const lb::TransportPtr tr;
  const lb::CodeErrFunc defShouldRetry;
  const std::string srvKeyPrefix;

  mutable std::shared_mutex mu;
  std::optional<Config> cfg;  // guarded by mu
  lb::CtxClient underlying;   // guarded by mu

 private:
  Error doReload();
  Error remoteReload();
  Error localReload();
  Error kvPairs2LbConfig(Config& conf, const KVPairs& pairs) const;
  Error onRemoteReload(Config conf, uint64_t index);
  Error onRemoteReloadHosts(Config conf);
  Error updateConf(Config& conf);
  Error updateHosts(const Config& conf);
  Error saveToLocal(const Config& conf);
  void installPlaceholder();
  void run();

  uint64_t lastCfgIndex = 0;
  std::string md5sum;
  base::SingleFlight<Error> group;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread loop;  // declared last: joined before the rest goes
};

}  // namespace vamu::registry
