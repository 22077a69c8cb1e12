/*
 * Passes a key pair to the shared signing functions in auth.
 */
#include "storage/auth/digest.h"

#include "storage/auth/hmac.h"

namespace vamu::digest {

std::string Mac::Sign(std::string_view data) const { return auth::SignToken(AccessKey, SecretKey, data); }

std::string Mac::SignWithData(std::string_view data) const {
  return auth::SignData(AccessKey, SecretKey, data);
}

base::Result<std::string> Mac::SignRequest(base::http::Request& req, bool incbody) const {
  return auth::SignRequestText(AccessKey, SecretKey, req, incbody);
}

base::Error Mac::Auth(base::http::Request& req) const {
  // IncBody is evaluated first, while the body is still the caller's own. A body it rejects stays
  // out of the digest, so the header says nothing about those bytes.
  return auth::SetWrexAuthorization(AccessKey, SecretKey, req, auth::IncBody(req));
}

std::shared_ptr<Transport> NewTransport(Mac mac, std::shared_ptr<base::http::Transport> inner) {
  return std::make_shared<Transport>(std::move(mac), std::move(inner));
}

}  // namespace vamu::digest
