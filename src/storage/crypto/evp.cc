/*
 * Fetches each OpenSSL algorithm at its first use into a function-local static, which C++
 * initialises once even under concurrent calls, and keeps it for the life of the process.
 */
#include "storage/crypto/evp.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "foundation/log/log.h"

namespace vamu::crypto {

void Failure(const char* what) {
  char buf[256] = "unknown error";
  // Takes the oldest queued OpenSSL error; with an empty queue the code is 0 and the default text
  // stays.
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  log::Panicf("{}: {}", what, buf);
}

namespace {

EVP_MD* FetchDigest(const char* name) {
  EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
  if (!m) Failure((std::string("fetch ") + name).c_str());
  return m;
}

}  // namespace

const EVP_MD* Sha1Algorithm() {
  static EVP_MD* const md = FetchDigest("SHA1");
  return md;
}

const EVP_MD* Md5Algorithm() {
  static EVP_MD* const md = FetchDigest("MD5");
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
