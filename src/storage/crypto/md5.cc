/*
 * Wraps one OpenSSL digest context as a running MD5 that is fed by Write and ended by Sum.
 */
#include "storage/crypto/md5.h"

#include <openssl/evp.h>

#include "storage/crypto/evp.h"

namespace vamu::crypto {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) Failure("new MD5 context");
  if (EVP_DigestInit_ex2(ctx_, Md5Algorithm(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_);
    Failure("MD5 init");
  }
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

void Md5::Write(std::span<const char> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) Failure("MD5 update");
}

// Finalises the context itself, so no Write or second Sum may follow.
std::string Md5::Sum() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, sum, &n) != 1 || n != kSize) Failure("MD5 final");
  return std::string(reinterpret_cast<const char*>(sum), n);
}

}  // namespace vamu::crypto
