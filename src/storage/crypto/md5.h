// MD5 through OpenSSL, the algorithm fetched once per process: the checksum of key files, of
// downloaded objects and of upload parts. Data goes in as spans, never byte by byte. An object
// is one running computation for one thread at a time; distinct objects are independent.
#pragma once

#include <cstddef>
#include <span>
#include <string>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace vamu::crypto {

class Md5 {
 public:
  static constexpr size_t kSize = 16;

  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Write(std::span<const char> data);
  // The 16-byte sum of everything written. Ends the computation.
  std::string Sum();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace vamu::crypto
