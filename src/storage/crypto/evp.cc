#include "storage/crypto/evp.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "foundation/log/log.h"

namespace vamu::crypto {

void Failure(const char* what) {
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  log::Panic(what, ": ", buf);
}

const EVP_MD* Sha1Algorithm() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (!m) Failure("fetch SHA1");
    return m;
  }();
  return md;
}

const EVP_MD* Md5Algorithm() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (!m) Failure("fetch MD5");
    return m;
  }();
  return md;
}

EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m) Failure("fetch HMAC");
    return m;
  }();
  return mac;
}

}  // namespace vamu::crypto
