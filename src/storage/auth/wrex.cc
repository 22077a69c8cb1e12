/*
 * Checks an incoming request by computing the header value it should carry, and lets the package
 * functions sign with default keys when given no Mac.
 */
#include "storage/auth/wrex.h"

#include "storage/conf/v7conf.h"

namespace vamu::wrex {

base::Result<bool> Mac::VerifyCallback(base::http::Request& req) const {
  std::string got = req.header.Get("Authorization");
  // Returns before the body is touched, so a request without the header costs no buffering.
  if (got.empty()) return false;
  auto sum = auth::SignRequestDigest(SecretKey, req, true);
  if (sum.err) return {false, sum.err};
  return auth::ConstantTimeEqual(got, auth::WrexAuthorization(AccessKey, sum.value));
}

Mac DefaultMac() { return Mac{{v7conf::ACCESS_KEY, v7conf::SECRET_KEY}}; }

std::string Sign(const Mac* mac, std::string_view data) {
  return mac ? mac->Sign(data) : DefaultMac().Sign(data);
}

std::string SignWithData(const Mac* mac, std::string_view data) {
  return mac ? mac->SignWithData(data) : DefaultMac().SignWithData(data);
}

}  // namespace vamu::wrex
