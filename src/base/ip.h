// IPv4 and IPv6 addresses and CIDR blocks: parsing and membership. Pure values, safe from any
// thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vamu::base {

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped).
struct Ip {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(const std::string& s);

// True when the first bits of ip and net agree (bits counted over the 16-byte form).
bool InCidr(const Ip& ip, const Ip& net, int bits);

// A block "address/bits" (bits 0-32 for IPv4, 0-128 for IPv6); Bits counts over the 16-byte form.
struct Cidr {
  Ip Net;
  int Bits = 0;
  bool Contains(const Ip& ip) const { return InCidr(ip, Net, Bits); }
};
std::optional<Cidr> ParseCidr(std::string_view s);

}  // namespace vamu::base
