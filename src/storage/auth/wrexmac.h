// The "wrexmac" signer: signs the bucket-record service's requests (through its Transport), and
// its Mac is the credential record that the bucket-configuration client and the same-platform
// source take. It differs from digest in its body rule (a declared length of 0 leaves the body
// out) and in offering the admin form of the signature.
//
// A Mac and a Transport are read-only after construction and serve any number of threads; the
// signing functions change only the request they are given.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/request.h"
#include "storage/auth/request.h"

namespace vamu::wrexmac {

struct Mac {
  std::string AccessKey;
  std::string SecretKey;  // bytes

  // Sets "Authorization" to "Wrex " + AccessKey + ":" + the URL-safe Base64 of SignRequest's
  // digest, replacing earlier values; on an error the header is left untouched.
  base::Error Auth(base::http::Request& req) const;
  // Sets "Authorization" to "WrexAdmin " + suInfo + ":" + AccessKey + ":" + the URL-safe Base64
  // of SignAdminRequest(SecretKey, req, suInfo).
  base::Error AdminAuth(base::http::Request& req, std::string_view suInfo) const;
};

// The raw 20-byte request signature, the body included when auth::IncBodyNonEmpty says so.
base::Result<std::string> SignRequest(std::string_view secretKey, base::http::Request& req);
// The admin signature: the signed text has "\nAuthorization: WrexAdmin " + su + "\n\n" in place
// of the line feed after the path and query.
base::Result<std::string> SignAdminRequest(std::string_view secretKey, base::http::Request& req, std::string_view su);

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

}  // namespace vamu::wrexmac
