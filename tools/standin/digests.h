// Digests the stand-in platform checks uploads and signatures with, computed here on their own
// (straight over OpenSSL) so that a client whose signing or hashing is wrong fails against the
// stand-in instead of agreeing with itself.
//
// HmacSha1 and ConstantTimeEqual are pure functions. A Digest or ContentHash object belongs to
// one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vamu::standin {

// The 20-byte HMAC-SHA1 of data keyed with key.
std::string HmacSha1(std::string_view key, std::string_view data);
// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A streaming MD5 or SHA-1 (raw digests).
class Digest {
 public:
  enum Algo { kMd5, kSha1 };
  explicit Digest(Algo algo);
  ~Digest();
  void Update(std::string_view data);
  std::string Final();  // the object is reset afterwards

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The platform's content hash of a stream: SHA-1 per 4 MiB block, then one byte of kind and 20
// bytes of digest (0x16: the SHA-1 of a stream of at most one block; 0x96: the SHA-1 of the
// block digests). InnerSum is the 20-byte part without the kind byte.
class ContentHash {
 public:
  static constexpr int64_t kBlock = 4 << 20;
  void Update(std::string_view data);
  // Both finish the stream; later calls give the same values.
  std::string InnerSum();
  std::string Sum();  // 21 bytes
  int64_t size() const { return size_; }

 private:
  Digest block_{Digest::kSha1};
  int64_t blockFill_ = 0;
  int64_t size_ = 0;
  std::vector<std::string> sums_;
  std::optional<std::string> inner_;
};

// The part-form content hash (kind 0x9E) of an object assembled from parts with these inner
// sums, in part order.
std::string PartFormHash(const std::vector<std::string>& innerSums);

}  // namespace vamu::standin
