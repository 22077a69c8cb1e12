// HMAC-SHA1 and the two signature texts that every request signer of the platform shares: the
// token signature (access key, ":", digest in URL-safe Base64 without its trailing "=") and the
// data-carrying signature (access key, ":", digest, ":", the data in URL-safe Base64). The
// signers (digest and those that follow) build on these, so one rule serves them all.
//
// The functions are pure and may be called from any thread. An HmacSha1 object is one
// computation: one thread at a time.
#pragma once

#include <span>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX, kept out of this header

namespace vamu::auth {

// Length of a SHA-1 (and HMAC-SHA1) digest in bytes.
constexpr size_t kSha1Size = 20;

// An HMAC-SHA1 keyed once and fed in pieces (a signed text is often a path, a query and a body).
// Any key is accepted, the empty one included.
class HmacSha1 {
 public:
  explicit HmacSha1(std::string_view key);
  ~HmacSha1();
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  void Write(std::span<const char> data);
  // The 20-byte digest of everything written. Ends the computation.
  std::string Sum();

 private:
  evp_mac_ctx_st* ctx_;
};

// HMAC-SHA1 of data under key: 20 bytes.
std::string HmacSha1Sum(std::string_view key, std::string_view data);

// accessKey + ":" + the first 27 characters of the URL-safe Base64 of HMAC-SHA1(secretKey, data).
std::string SignToken(std::string_view accessKey, std::string_view secretKey, std::string_view data);

// With E the URL-safe Base64 (padded) of data: accessKey + ":" + the 28-character URL-safe Base64
// of HMAC-SHA1(secretKey, E) + ":" + E.
std::string SignData(std::string_view accessKey, std::string_view secretKey, std::string_view data);

}  // namespace vamu::auth
