/*
 * Binds the stored keys to the free signing functions. SignRequest leaves the choice of signing
 * the body to its caller, while Auth takes it from IncBody and also writes the header.
 */
#include "storage/auth/key_pair.h"

#include "storage/auth/hmac.h"

namespace vamu::auth {

std::string KeyPair::Sign(std::string_view data) const { return SignToken(AccessKey, SecretKey, data); }

std::string KeyPair::SignWithData(std::string_view data) const { return SignData(AccessKey, SecretKey, data); }

base::Result<std::string> KeyPair::SignRequest(base::http::Request& req, bool incbody) const {
  return SignRequestText(AccessKey, SecretKey, req, incbody);
}

base::Error KeyPair::Auth(base::http::Request& req) const {
  return SetWrexAuthorization(AccessKey, SecretKey, req, IncBody(req));
}

}  // namespace vamu::auth
