// The "digest" signer: the key pair that signs upload tokens and the resource service's
// requests (through its Transport). A Mac is a plain value; its operations are const and may be
// called from any number of threads at once, each signature using its own HMAC state.
//
// The secret key is the HMAC key and is never written anywhere; only the access key appears in
// clear, in front of every signature. Keys are not validated: empty keys still sign.
#pragma once

#include <memory>

#include "storage/auth/key_pair.h"

namespace vamu::digest {

// Sign, SignWithData, SignRequest and Auth: see auth::KeyPair.
struct Mac : auth::KeyPair {};

using Transport = auth::MacTransport<Mac>;

// Null inner: the HTTP engine's default transport.
inline std::shared_ptr<Transport> NewTransport(Mac mac, std::shared_ptr<base::http::Transport> inner) {
  return std::make_shared<Transport>(std::move(mac), std::move(inner));
}

}  // namespace vamu::digest
