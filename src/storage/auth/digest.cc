#include "storage/auth/digest.h"

#include "storage/auth/hmac.h"

namespace vamu::digest {

std::string Mac::Sign(std::string_view data) const { return auth::SignToken(AccessKey, SecretKey, data); }

std::string Mac::SignWithData(std::string_view data) const {
  return auth::SignData(AccessKey, SecretKey, data);
}

}  // namespace vamu::digest
