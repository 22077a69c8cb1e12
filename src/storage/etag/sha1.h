// SHA-1 through OpenSSL, the algorithm fetched once per process and each context reused across
// the blocks it hashes. Data goes in as spans, never byte by byte. An object is one running
// computation for one thread at a time; distinct objects are independent.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace vamu::etag {

class Sha1 {
 public:
  static constexpr size_t kSize = 20;

  Sha1();
  ~Sha1();
  Sha1(Sha1&& other) noexcept;
  Sha1& operator=(Sha1&& other) noexcept;
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void Write(std::span<const char> data);
  // Appends the 20-byte sum of what was written so far to out; the state is unchanged.
  void AppendSum(std::string& out) const;
  // Appends the sum to out and starts a new computation in the same context.
  void AppendSumAndReset(std::string& out);
  void Reset();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace vamu::etag
