#include "storage/auth/wrex.h"

#include "storage/auth/hmac.h"
#include "storage/conf/v7conf.h"

namespace vamu::wrex {

std::string Mac::Sign(std::string_view data) const { return auth::SignToken(AccessKey, SecretKey, data); }

std::string Mac::SignWithData(std::string_view data) const {
  return auth::SignData(AccessKey, SecretKey, data);
}

base::Result<std::string> Mac::SignRequest(base::http::Request& req, bool incbody) const {
  return auth::SignRequestText(AccessKey, SecretKey, req, incbody);
}

base::Result<bool> Mac::VerifyCallback(base::http::Request& req) const {
  std::string got = req.header.Get("Authorization");
  if (got.empty()) return false;
  auto sum = auth::SignRequestDigest(SecretKey, req, true);
  if (sum.err) return {false, sum.err};
  return auth::ConstantTimeEqual(got, auth::WrexAuthorization(AccessKey, sum.value));
}

Mac DefaultMac() { return Mac{v7conf::ACCESS_KEY, v7conf::SECRET_KEY}; }

std::string Sign(const Mac* mac, std::string_view data) {
  return mac ? mac->Sign(data) : DefaultMac().Sign(data);
}

std::string SignWithData(const Mac* mac, std::string_view data) {
  return mac ? mac->SignWithData(data) : DefaultMac().SignWithData(data);
}

base::Error Transport::Sign(base::http::Request& req) const {
  return auth::SetWrexAuthorization(mac_.AccessKey, mac_.SecretKey, req, auth::IncBody(req));
}

std::shared_ptr<Transport> NewTransport(Mac mac, std::shared_ptr<base::http::Transport> inner) {
  return std::make_shared<Transport>(std::move(mac), std::move(inner));
}

}  // namespace vamu::wrex
