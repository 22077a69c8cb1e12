// Host-list normalisation of the configuration and the host's own IPv4 addresses.
// Pure functions apart from GetIPsOfGlobalUnicastIPV4, which reads the interfaces and prints;
// all are safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vamu::model {

// Splits a comma-separated host list, trims blanks around each item, drops empty items, gives
// each bare host "https://" (useHttps) or "http://" in front, and joins them with ",".
std::string ValidateHost(bool useHttps, std::string_view configuredHost);

// One interface address as the system lists it: 4 bytes (IPv4) or 16 bytes (IPv6).
struct InterfaceAddr {
  std::vector<unsigned char> ip;
};
// The text forms of the addresses that are global unicast and have an IPv4 form (a 4-byte
// address, or an IPv4-mapped 16-byte one), in the order given.
std::vector<std::string> FilterGlobalUnicastIPV4(const std::vector<InterfaceAddr>& addrs);

// The host's global unicast IPv4 addresses in interface order, each also written to standard
// output with a newline. The error "can not get tcp ip list" when there is none.
base::Result<std::vector<std::string>> GetIPsOfGlobalUnicastIPV4();

}  // namespace vamu::model
