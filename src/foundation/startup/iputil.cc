/*
 * Classifies addresses as private by testing them against a block list that Init parses; before
 * Init the list is empty and IsPrivate returns false for everything. It also generates the site
 * table.
 */
#include "foundation/startup/iputil.h"

#include "foundation/log/log.h"

namespace vamu::iputil {

namespace {

constexpr const char* kPrivateBlocks[] = {"127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                          "169.254.0.0/16", "::1/128",    "fe80::/10",     "fc00::/7"};

std::vector<base::Cidr> g_blocks;

}  // namespace

const std::vector<base::Cidr>& privateIPBlocks() { return g_blocks; }

const std::map<std::string, std::string>& idcIPMap() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> out;
    for (int i = 1; i <= 21; i++) {
      std::string blocks = fmt::format("10.{}.0.0/16", i);
      if (i % 3 == 0) blocks += fmt::format(",172.{}.0.0/16", 16 + i % 16);
      out[fmt::format("site{:02}", i)] = blocks;
    }
    return out;
  }();
  return m;
}

bool IsPrivate(const std::string& ip) {
  const auto a = base::ParseIp(ip);
  if (!a) return false;
  for (const auto& b : g_blocks) {
    // The family is compared first, so an IPv4 address is not tested against an IPv6 block.
    if (b.Net.v4 == a->v4 && b.Contains(*a)) return true;
  }
  return false;
}

void Init() {
  // Makes a repeated call harmless; otherwise the blocks would be appended twice.
  if (!g_blocks.empty()) return;
  for (const char* s : kPrivateBlocks) {
    auto c = base::ParseCidr(s);
    if (!c) log::Fatalf("parse error on {}: invalid CIDR address", base::Quote(s));
    g_blocks.push_back(*c);
  }
  idcIPMap();
}

}  // namespace vamu::iputil
