/*
 * Settles a client's settings once, in the constructor, and then makes private URLs, upload tokens
 * and batch requests from them. The caller's settings come first and defaults fill what is empty.
 * The keys must be final before the Mac is made, because the signing transport and the later
 * signatures use it. Deadlines come from the client's clock, in Unix seconds.
 */
#include "storage/rs/vamuapi/client.h"

#include <fmt/format.h>

#include "base/json.h"
#include "foundation/log/log.h"
#include "storage/conf/conf.h"
#include "storage/conf/v7conf.h"

#ifndef VAMU_DEFAULT_RSF_HOST
#error "VAMU_DEFAULT_RSF_HOST must be set by the build"
#endif
#ifndef VAMU_ZONE_DOMAIN
#error "VAMU_ZONE_DOMAIN must be set by the build"
#endif

namespace vamu::vamuapi {

const std::string& DefaultRsfHostName() {
  static const std::string host = VAMU_DEFAULT_RSF_HOST;
  return host;
}

std::string DefaultRSFHost() { return "http://" + DefaultRsfHostName(); }

const std::vector<Zone>& Zones() {
  // Zones 0 and 1 also name an upload server by address, with the host name sent as Host.
  static const std::vector<Zone> zones = [] {
    std::vector<Zone> z;
    for (int i = 0; i < 5; ++i) {
      std::string domain = VAMU_ZONE_DOMAIN;
      Zone zone;
      zone.IoHost = fmt::format("http://iovip-z{}.{}", i, domain);
      zone.UpHosts = {fmt::format("http://up-z{}.{}", i, domain), fmt::format("http://upload-z{}.{}", i, domain)};
      if (i < 2) zone.UpHosts.push_back(fmt::format("-H up-z{}.{} http://192.0.2.{}", i, domain, 10 + i));
      z.push_back(std::move(zone));
    }
    return z;
  }();
  return zones;
}

Client::Client(int zone, const Config* cfg) {
  if (cfg) static_cast<Config&>(*this) = *cfg;
  // AccessKey alone decides: when it is empty, a given SecretKey is replaced too, so the pair
  // never mixes two sources.
  if (AccessKey.empty()) {
    AccessKey = v7conf::ACCESS_KEY;
    SecretKey = v7conf::SECRET_KEY;
  }
  mac_ = std::make_shared<const wrex::Mac>(wrex::Mac{AccessKey, SecretKey});
  auto client = std::make_shared<base::http::Client>();
  client->transport = wrex::NewTransport(*mac_, Transport);
  httpClient = std::move(client);
  if (RSHost.empty()) RSHost = conf::RS_HOST();
  if (RSFHost.empty()) RSFHost = DefaultRSFHost();
  // Comes before Zones() is indexed, and applies even when the caller supplied both hosts, so an
  // otherwise unused zone must still be in range.
  if (zone < 0 || zone >= static_cast<int>(Zones().size())) throw log::PanicError("invalid config: invalid zone");
  if (UpHosts.empty()) UpHosts = Zones()[zone].UpHosts;
  if (IoHost.empty()) IoHost = Zones()[zone].IoHost;
}

std::shared_ptr<Client> New(int zone, const Config* cfg) { return std::make_shared<Client>(zone, cfg); }

vamuapi::Bucket Client::Bucket(std::string name) const { return vamuapi::Bucket(this, std::move(name)); }

std::string Client::MakePrivateUrl(std::string_view baseUrl, const GetPolicy* policy) const {
  int64_t expires = policy && policy->Expires ? policy->Expires : 3600;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  std::string url(baseUrl);
  url += baseUrl.find('?') == std::string_view::npos ? "?e=" : "&e=";
  url += std::to_string(now + expires);
  // The signature covers the whole URL so far, deadline included, so nothing before "&token=" may
  // change afterwards. With no policy and a clock at 1700000000, e is 1700003600.
  std::string token = mac_->Sign(url);
  url += "&token=" + token;
  return url;
}

std::string Client::MakeUptoken(const PutPolicy& policy) const {
  // Works on a copy, so the caller's policy keeps its lifetime and can be used for another token.
  PutPolicy p = policy;
  if (p.Expires == 0) p.Expires = 3600;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  p.Expires += static_cast<uint32_t>(now);
  return mac_->SignWithData(base::json::Encode(p));
}

base::Error Client::Batch(const base::Context& ctx, rpc::Ret ret, const std::vector<std::string>& ops) const {
  base::url::Values form;
  // Add, not Set, because the operations share one field name.
  for (const auto& op : ops) form.Add("op", op);
  return CallWithForm(ctx, ret, RSHost + "/batch", form);
}

}  // namespace vamu::vamuapi
