/*
 * Runs SHA-1 in an owned OpenSSL context that can be summed midway, by finalising a copy, or
 * finalised and restarted in place, which spares an allocation for each block.
 */
#include "storage/etag/sha1.h"

#include <openssl/evp.h>

#include <utility>

#include "storage/crypto/evp.h"

namespace vamu::etag {

namespace {

void Init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, crypto::Sha1Algorithm(), nullptr) != 1) crypto::Failure("SHA1 init");
}

void Final(EVP_MD_CTX* ctx, std::string& out) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, sum, &n) != 1 || n != Sha1::kSize) crypto::Failure("SHA1 final");
  out.append(reinterpret_cast<const char*>(sum), n);
}

}  // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) crypto::Failure("new SHA1 context");
  Init(ctx_);
}

Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }

// The source is left with a null context and may then only be destroyed or assigned to.
Sha1::Sha1(Sha1&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha1& Sha1::operator=(Sha1&& other) noexcept {
  if (this != &other) {
    // Frees the old context first; without the self-check above this would free the one being
    // moved.
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha1::Write(std::span<const char> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) crypto::Failure("SHA1 update");
}

void Sha1::AppendSum(std::string& out) const {
  // Finalising ends a context, so a duplicate is finalised and ctx_ can take more data.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (!copy || EVP_MD_CTX_copy_ex(copy, ctx_) != 1) {
    EVP_MD_CTX_free(copy);
    crypto::Failure("SHA1 copy");
  }
  Final(copy, out);
  EVP_MD_CTX_free(copy);
}

void Sha1::AppendSumAndReset(std::string& out) {
  Final(ctx_, out);
  Init(ctx_);
}

void Sha1::Reset() { Init(ctx_); }

}  // namespace vamu::etag
