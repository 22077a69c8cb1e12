/*
 * Chooses the proxy URL for a target, or an empty string for a direct connection. ProxyFor picks a
 * configured value by scheme, fills in the target's port, asks Bypass whether the host goes
 * direct, and only then has NormaliseProxy check the value, so a malformed proxy setting raises no
 * error for a bypassed host. ProxyFromEnvironment applies this to one configuration shared by the
 * whole process.
 */
#include "base/http/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/http/request.h"
#include "base/ip.h"

namespace vamu::base::http {

namespace {

using base::InCidr;
using base::Ip;
using base::ParseIp;

// A variable set to an empty string counts as unset, so an empty upper-case name still falls
// through to the lower-case one.
std::string EnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static const std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kOne;
}

// Splits "host:port" or "[v6]:port"; the host comes back without brackets.
void SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    host = std::string(addr.substr(1, end == std::string_view::npos ? addr.size() - 1 : end - 1));
    if (end != std::string_view::npos && end + 1 < addr.size() && addr[end + 1] == ':') {
      port = std::string(addr.substr(end + 2));
    }
    return;
  }
  // Only a single colon separates a port: "db:5432" gives "db" and "5432", while "fe80::1" has
  // several and stays whole as the host. The port is left untouched when there is none, so callers
  // pass in an empty string.
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) {
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  } else {
    host = std::string(addr);
  }
}

// True when NO_PROXY (or the loopback rule) says the target goes direct.
bool Bypass(const std::string& noProxy, const std::string& hostIn, const std::string& port) {
  std::string host = Lower(hostIn);
  if (host == "localhost") return true;
  // Stays empty for a host name, which is not resolved here. Address and CIDR entries therefore
  // match only targets written as literal addresses.
  auto ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return true;
  std::string_view list = noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    std::string entry = Lower(item);
    if (entry == "*") return true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIp(entry.substr(0, slash));
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (net && ip) {
        if (net->v4) bits += 96;
        if (InCidr(*ip, *net, bits)) return true;
      }
      continue;
    }
    if (auto eip = ParseIp(entry)) {
      if (ip && eip->b == ip->b) return true;
      continue;
    }
    std::string ehost, eport;
    SplitHostPort(entry, ehost, eport);
    if (auto eip2 = ParseIp(ehost)) {
      if (ip && eip2->b == ip->b && (eport.empty() || eport == port)) return true;
      continue;
    }
    // Drops only the star, so "*.example.com" becomes ".example.com" and matches names below the
    // domain but not the domain itself.
    if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
    bool matchHost = false;
    if (ehost.empty()) continue;
    if (ehost[0] != '.') {
      matchHost = true;
      ehost = "." + ehost;
    }
    // The leading dot keeps the match on a label boundary: ".example.com" matches
    // "api.example.com" but not "badexample.com". The bare name is compared separately, and only
    // when the entry had no dot of its own.
    bool suffix = host.size() >= ehost.size() &&
                  host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0;
    if (suffix || (matchHost && host == ehost.substr(1))) {
      if (eport.empty() || eport == port) return true;
    }
  }
  return false;
}

Result<std::string> NormaliseProxy(const std::string& value) {
  auto u = url::Parse(value);
  bool known = !u.err && (u.value.scheme == "http" || u.value.scheme == "https" ||
                          u.value.scheme == "socks5" || u.value.scheme == "socks5h");
  // Only a value without "://" gets the second try, so one with an explicit unsupported scheme is
  // refused instead of being reread as a host.
  if (!known && value.find("://") == std::string::npos) {
    // "host:port" means an http proxy.
    auto retry = url::Parse("http://" + value);
    if (!retry.err && !retry.value.host.empty()) return retry.value.String();
  }
  if (!known || u.value.host.empty()) {
    // The value may hold a password: it stays out of the error text.
    return Error(NewError("invalid proxy address in the proxy settings"));
  }
  return u.value.String();
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.httpProxy = EnvAny("HTTP_PROXY", "http_proxy");
  c.httpsProxy = EnvAny("HTTPS_PROXY", "https_proxy");
  c.noProxy = EnvAny("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  c.cgi = cgi && *cgi;
  return c;
}

Result<std::string> ProxyConfig::ProxyFor(const url::Url& target) const {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = httpsProxy;
  } else if (target.scheme == "http" && !cgi) {
    proxy = httpProxy;
  }
  if (proxy.empty()) return std::string();
  std::string port = target.Port();
  // NO_PROXY entries may name a port, so the default is made explicit: "example.com:443" then
  // matches an https URL that gives no port.
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (Bypass(noProxy, target.Hostname(), port)) return std::string();
  return NormaliseProxy(proxy);
}

Result<std::string> ProxyFromEnvironment(const Context&, const Request& req) {
  static const ProxyConfig env = ProxyConfig::FromEnvironment();
  return env.ProxyFor(req.url);
}

}  // namespace vamu::base::http
