// The "digest" signer: the key pair that signs upload tokens (and, later, the resource
// service's requests). A Mac is a plain value; its operations are const and may be called from
// any number of threads at once, each signature using its own HMAC state.
//
// The secret key is the HMAC key and is never written anywhere; only the access key appears in
// clear, in front of every signature. Keys are not validated: empty keys still sign.
#pragma once

#include <string>
#include <string_view>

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
};

}  // namespace vamu::digest
