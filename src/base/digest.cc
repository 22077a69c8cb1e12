/*
 * Computes SHA digests and HMACs through OpenSSL's one-shot calls, with two helpers that take the
 * algorithm by name. Results are raw bytes, not hex: 32 for SHA-256 and 20 for SHA-1. A failure in
 * the library is thrown as an exception instead of being returned.
 */
#include "base/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace vamu::base {
namespace {

// Takes the oldest error from the thread's OpenSSL queue; with none queued the text stays "unknown
// error".
[[noreturn]] void Failure(const char* what) {
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  throw std::runtime_error(std::string(what) + ": " + buf);
}

std::string Mac(const char* digest, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  // A null key pointer would mean "no key"; the empty key must be a real key.
  static const unsigned char kNoBytes[1] = {0};
  const void* k = key.empty() ? static_cast<const void*>(kNoBytes) : key.data();
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, k, key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &n)) {
    Failure("HMAC");
  }
  // The length is passed explicitly because the result may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Digest(const char* name, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  // On failure the algorithm's name opens the exception text.
  if (!EVP_Q_digest(nullptr, name, nullptr, data.data(), data.size(), out, &n)) Failure(name);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest("SHA256", data); }

std::string Sha1(std::string_view data) { return Digest("SHA1", data); }

std::string HmacSha256(std::string_view key, std::string_view data) { return Mac("SHA256", key, data); }

std::string HmacSha1(std::string_view key, std::string_view data) { return Mac("SHA1", key, data); }

}  // namespace vamu::base
