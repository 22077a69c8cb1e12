// The "wrex" signer of the older client library: inside the bucket-management client it signs
// listing and bucket-configuration requests (through its Transport), private download URLs
// (Sign) and that client's upload tokens (SignWithData); VerifyCallback checks the signature of
// an incoming callback request.
//
// The package functions Sign and SignWithData fall back to the process-wide default
// credentials (v7conf) when given no Mac.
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

namespace vamu::wrex {

struct Mac {
  std::string AccessKey;
  std::string SecretKey;  // bytes

  // As digest::Mac::Sign: AccessKey + ":" + 27 characters.
  std::string Sign(std::string_view data) const;
  // As digest::Mac::SignWithData.
  std::string SignWithData(std::string_view data) const;
  // As digest::Mac::SignRequest.
  base::Result<std::string> SignRequest(base::http::Request& req, bool incbody) const;
  // Whether req carries this key pair's signature: false (and no error) when its first
  // "Authorization" value is empty; else the request is signed with its body whatever its type
  // (a request without a body fails with "no body") and the answer is true only when the header
  // equals "Wrex " + the SignRequest text, compared in constant time.
  base::Result<bool> VerifyCallback(base::http::Request& req) const;
};

// The process-wide default credentials as a Mac.
Mac DefaultMac();

// mac->Sign(data), or DefaultMac().Sign(data) when mac is null.
std::string Sign(const Mac* mac, std::string_view data);
// mac->SignWithData(data), or DefaultMac().SignWithData(data) when mac is null.
std::string SignWithData(const Mac* mac, std::string_view data);

// Signs every request as the digest transport does (same body rule) before handing it on.
class Transport : public auth::SigningTransport {
 public:
  Transport(Mac mac, std::shared_ptr<base::http::Transport> inner)
      : SigningTransport(std::move(inner)), mac_(std::move(mac)) {}

 protected:
  base::Error Sign(base::http::Request& req) const override;

 private:
  Mac mac_;
};

// Null inner: the HTTP engine's default transport.
std::shared_ptr<Transport> NewTransport(Mac mac, std::shared_ptr<base::http::Transport> inner);

}  // namespace vamu::wrex
