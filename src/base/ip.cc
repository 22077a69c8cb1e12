/*
 * Parses addresses into one 16-byte form, IPv4 as ::ffff:a.b.c.d, so that a single prefix
 * comparison serves both families.
 */
#include "base/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vamu::base {

std::optional<Ip> ParseIp(const std::string& s) {
  Ip ip;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(&ip.b[12], &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool InCidr(const Ip& ip, const Ip& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Keeps the high bits of a last, partial byte: with 12 bits, byte 0 is compared whole and byte
    // 1 under 0xf0.
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.b[i] & mask) != (net.b[i] & mask)) return false;
  }
  return true;
}

std::optional<Cidr> ParseCidr(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto net = ParseIp(std::string(s.substr(0, slash)));
  const std::string_view digits = s.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (!net || ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || bits < 0 ||
      bits > (net->v4 ? 32 : 128)) {
    return std::nullopt;
  }
  return Cidr{*net, net->v4 ? bits + 96 : bits};
}

}  // namespace vamu::base
