// What the digest and wrex signers share: the key pair with its token, data-carrying and
// request signatures (KeyPair), and the transport that signs each request with a key pair's
// Auth (MacTransport). Values are read-only after construction and serve any number of
// threads; signing changes only the request it is given.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/request.h"
#include "storage/auth/request.h"

namespace vamu::auth {

struct KeyPair {
  std::string AccessKey;
  std::string SecretKey;  // bytes

  // AccessKey + ":" + the URL-safe Base64 of HMAC-SHA1(SecretKey, data) without its final "="
  // (27 characters).
  std::string Sign(std::string_view data) const;
  // AccessKey + ":" + the URL-safe Base64 of HMAC-SHA1(SecretKey, E) (28 characters) + ":" + E,
  // where E is the URL-safe Base64 (padded) of data. Upload tokens are this text of a policy.
  std::string SignWithData(std::string_view data) const;
  // AccessKey + ":" + the URL-safe Base64 of the request signature, the body included when
  // incbody says so; or the error of making the body re-readable.
  base::Result<std::string> SignRequest(base::http::Request& req, bool incbody) const;
  // Signs req (the body when IncBody says so) and sets "Authorization" to "Wrex " and the
  // SignRequest text, replacing earlier values; on an error the header is left untouched.
  base::Error Auth(base::http::Request& req) const;
};

// Signs every request with M::Auth before handing it on.
template <class M>
class MacTransport : public SigningTransport {
 public:
  MacTransport(M mac, std::shared_ptr<base::http::Transport> inner)
      : SigningTransport(std::move(inner)), mac_(std::move(mac)) {}

 protected:
  base::Error Sign(base::http::Request& req) const override { return mac_.Auth(req); }

 private:
  M mac_;
};

}  // namespace vamu::auth
