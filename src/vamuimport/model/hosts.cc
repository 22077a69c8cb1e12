/*
 * Normalises comma-separated host lists and finds the machine's own IPv4 addresses. For the
 * latter, the interface list is copied into plain byte vectors, ordered by interface index, then
 * filtered: ToV4 extracts four bytes and IsGlobalUnicastV4 judges them. The filter itself makes no
 * system queries, so it can be run on any list of addresses.
 */
#include "vamuimport/model/hosts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vamuimport/api/endpoint.h"

namespace vamu::model {

namespace {

// Plain comparisons, so neither the locale nor a negative char value matters, as they would with
// isspace.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result is a view into the caller's text, valid only as long as that text; an all-blank input
// gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The 4 bytes of an address that has an IPv4 form.
bool ToV4(const std::vector<unsigned char>& ip, unsigned char out[4]) {
  if (ip.size() == 4) {
    std::memcpy(out, ip.data(), 4);
    return true;
  }
  // In the 16-byte form only an IPv4-mapped address counts: ten zero bytes, two of 0xff, then the
  // address, as in ::ffff:10.0.0.1.
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return false;
  std::memcpy(out, ip.data() + 12, 4);
  return true;
}

// Not unspecified, loopback, multicast, link-local or the limited broadcast address.
bool IsGlobalUnicastV4(const unsigned char a[4]) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;
  if (a[0] == 127) return false;
  if (a[0] >= 224 && a[0] <= 239) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;
  return true;
}

}  // namespace

std::string ValidateHost(bool useHttps, std::string_view configuredHost) {
  std::string out;
  size_t pos = 0;
  // The bound includes size() so that an empty last item, as in "a,", is still a legal substr.
  // Once the last item is done, pos becomes size() + 1 and the loop ends.
  while (pos <= configuredHost.size()) {
    size_t end = configuredHost.find(',', pos);
    if (end == std::string_view::npos) end = configuredHost.size();
    std::string_view item = Trim(configuredHost.substr(pos, end - pos));
    if (!item.empty()) {
      if (!out.empty()) out += ',';
      out += api::CreateEndPoint(useHttps, item);
    }
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> FilterGlobalUnicastIPV4(const std::vector<InterfaceAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    unsigned char v4[4];
    // The order matters: v4 is filled only when ToV4 succeeds.
    if (!ToV4(a.ip, v4) || !IsGlobalUnicastV4(v4)) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, v4, buf, sizeof buf);
    out.emplace_back(buf);
  }
  return out;
}

base::Result<std::vector<std::string>> GetIPsOfGlobalUnicastIPV4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Error(base::Errno(errno));
  struct Entry {
    unsigned index;
    InterfaceAddr addr;
  };
  std::vector<Entry> entries;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // getifaddrs can list an interface that has no address.
    if (!p->ifa_addr) continue;
    InterfaceAddr a;
    if (p->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
      // The bytes are copied because freeifaddrs releases the list before they are used. They are
      // in network order, so ip[0] is the first octet, as the filter expects.
      a.ip.assign(b, b + 4);
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      auto* b = reinterpret_cast<const unsigned char*>(&sin6->sin6_addr);
      a.ip.assign(b, b + 16);
    } else {
      continue;
    }
    entries.push_back(Entry{if_nametoindex(p->ifa_name), std::move(a)});
  }
  freeifaddrs(list);
  // Stable, so that addresses of one interface keep the order in which the system listed them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.index < y.index; });
  std::vector<InterfaceAddr> addrs;
  for (auto& e : entries) addrs.push_back(std::move(e.addr));
  std::vector<std::string> ips = FilterGlobalUnicastIPV4(addrs);
  for (const auto& ip : ips) std::printf("%s\n", ip.c_str());
  std::fflush(stdout);
  if (ips.empty()) return base::Error(base::NewError("can not get tcp ip list"));
  return ips;
}

}  // namespace vamu::model
