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

#include "storage/auth/key_pair.h"

namespace vamu::wrex {

// Sign, SignWithData, SignRequest and Auth (the transport's signing): see auth::KeyPair.
struct Mac : auth::KeyPair {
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

using Transport = auth::MacTransport<Mac>;

// Null inner: the HTTP engine's default transport.
inline std::shared_ptr<Transport> NewTransport(Mac mac, std::shared_ptr<base::http::Transport> inner) {
  return std::make_shared<Transport>(std::move(mac), std::move(inner));
}

}  // namespace vamu::wrex
