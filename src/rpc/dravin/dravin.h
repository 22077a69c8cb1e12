// Start-up values of the cross-region task package: its error values, the zone name <-> number
// maps, two latency trackers and its default transport. Built once by Init on the start-up
// thread; read-only after, except the trackers, which carry their own reader-writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "foundation/httputil/httputil.h"

namespace vamu::base::http {
class ClientTransport;
}

namespace vamu::dravin {

struct Errors {
  base::Error ErrUnexpectedSize;
  // The 56 coded errors, in declaration order (see Names()).
  std::vector<httputil::ErrorInfoPtr> coded;
  // By value name ("ErrTovixAuthNeeded", ...).
  std::map<std::string, httputil::ErrorInfoPtr> byName;
};
const Errors& errors();

const std::map<std::string, int>& TovixZoneMap();
const std::map<int, std::string>& TovixZoneMapR();

struct Latency {
  std::shared_mutex mu;
  std::map<std::string, std::pair<int64_t, int64_t>> m;  // {L, H}
};
Latency& UpLatency();
Latency& DownLatency();

// 5 s to connect, 5 s to the response header, up to 50 idle connections per host.
const std::shared_ptr<base::http::ClientTransport>& DefaultTimeoutTr();

void Init();

}  // namespace vamu::dravin
