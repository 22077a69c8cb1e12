/*
 * Computes HMAC-SHA1 through an OpenSSL MAC context and formats the digest as signature text. The
 * constructor keys the context, Write feeds it and Sum ends it; HmacSha1Sum runs that sequence for
 * the two text functions.
 */
#include "storage/auth/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/base64.h"
#include "storage/crypto/evp.h"

namespace vamu::auth {

HmacSha1::HmacSha1(std::string_view key) : ctx_(EVP_MAC_CTX_new(crypto::HmacAlgorithm())) {
  if (!ctx_) crypto::Failure("new HMAC context");
  // OpenSSL takes this name as a non-const char pointer, hence the array; the length 0 below makes
  // it use strlen.
  char digestName[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key pointer would mean "keep the previous key"; the empty key must be a real key.
  static const unsigned char kNoBytes[1] = {0};
  const auto* k = key.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx_, k, key.size(), params) != 1) {
    // The destructor does not run for an object whose constructor throws, so the context is
    // released here.
    EVP_MAC_CTX_free(ctx_);
    crypto::Failure("init HMAC-SHA1");
  }
}

HmacSha1::~HmacSha1() { EVP_MAC_CTX_free(ctx_); }

void HmacSha1::Write(std::span<const char> data) {
  if (data.empty()) return;
  if (EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    crypto::Failure("HMAC update");
  }
}

std::string HmacSha1::Sum() {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (EVP_MAC_final(ctx_, out, &n, sizeof out) != 1 || n != kSha1Size) crypto::Failure("HMAC final");
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string HmacSha1Sum(std::string_view key, std::string_view data) {
  HmacSha1 h(key);
  h.Write(data);
  return h.Sum();
}

std::string SignToken(std::string_view accessKey, std::string_view secretKey, std::string_view data) {
  std::string sign = base::UrlsafeBase64(HmacSha1Sum(secretKey, data));
  // Six groups of three bytes give 24 characters and the last two bytes give three more and the
  // "=", so 27 remain.
  sign.pop_back();  // 20 bytes always end in one "="
  std::string out;
  out.reserve(accessKey.size() + 1 + sign.size());
  out.append(accessKey).append(":").append(sign);
  return out;
}

std::string SignData(std::string_view accessKey, std::string_view secretKey, std::string_view data) {
  std::string encoded = base::UrlsafeBase64(data);
  // The digest covers the encoded text, not the raw data, so a verifier can check the third field
  // as received. For data "ab" the signed bytes are "YWI=".
  std::string sign = base::UrlsafeBase64(HmacSha1Sum(secretKey, encoded));
  std::string out;
  out.reserve(accessKey.size() + sign.size() + encoded.size() + 2);
  out.append(accessKey).append(":").append(sign).append(":").append(encoded);
  return out;
}

}  // namespace vamu::auth
