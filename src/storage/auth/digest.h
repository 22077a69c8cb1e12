// The "digest" signer: the key pair that signs upload tokens and the resource service's
// requests (through its Transport). A Mac is a plain value; its operations are const and may be
// called from any number of threads at once, each signature using its own HMAC state.
//
// The secret key is the HMAC key and is never written anywhere; only the access key appears in
// clear, in front of every signature. Keys are not validated: empty keys still sign.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/request.h"
#include "storage/auth/request.h"

namespace vamu::digest {

struct Mac {
  std::string AccessKey;
  std::string SecretKey;  // bytes

  // AccessKey + ":" + the URL-safe Base64 of HMAC-SHA1(SecretKey, data) without its final "="
  // (27 characters).
  std::string Sign(std::string_view data) const;
  // AccessKey + ":" + the URL-safe Base64 of HMAC-SHA1(SecretKey, E) (28 characters) + ":" + E,
  // where E is the URL-safe Base64 (padded) of data. Upload tokens are this text of a policy.
  std::string SignWithData(std::string_view data) const;
  // AccessKey + ":" + the URL-safe Base64 of the request signature (see auth/request.h), the
  // body included when incbody says so; or the error of making the body re-readable.
  base::Result<std::string> SignRequest(base::http::Request& req, bool incbody) const;
  // Signs req (the body when auth::IncBody says so) and sets "Authorization" to "Wrex " and the
  // SignRequest text, replacing earlier values; on an error the header is left untouched.
  base::Error Auth(base::http::Request& req) const;
};

// Signs every request with Mac::Auth before handing it on.
class Transport : public auth::SigningTransport {
 public:
  Transport(Mac mac, std::shared_ptr<base::http::Transport> inner)
      : SigningTransport(std::move(inner)), mac_(std::move(mac)) {}

 protected:
  base::Error Sign(base::http::Request& req) const override { return mac_.Auth(req); }

 private:
  Mac mac_;
};

// Null inner: the HTTP engine's default transport.
std::shared_ptr<Transport> NewTransport(Mac mac, std::shared_ptr<base::http::Transport> inner);

}  // namespace vamu::digest
