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
#include "storage/auth/key_pair.h"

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

using Transport = auth::MacTransport<Mac>;

// Null inner: the HTTP engine's default transport.
inline std::shared_ptr<Transport> NewTransport(Mac mac, std::shared_ptr<base::http::Transport> inner) {
  return std::make_shared<Transport>(std::move(mac), std::move(inner));
}

}  // namespace vamu::wrexmac
