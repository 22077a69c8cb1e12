// An in-house SHA-1 (FIPS 180-4) over 64-byte blocks. Its only users are start-up routines that
// keep the digest of empty input; every other SHA-1 of the system goes through OpenSSL. A Digest
// is one running computation for one thread at a time; distinct digests are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vamu::sha1 {

inline constexpr size_t Size = 20;
inline constexpr size_t BlockSize = 64;

class Digest {
 public:
  Digest() { Reset(); }
  void Reset();
  // Takes every byte; returns their count.
  size_t Write(std::span<const uint8_t> p);
  size_t Write(std::string_view p) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }
  // Returns in with the 20-byte digest of everything written so far appended; the digest itself
  // can go on taking bytes.
  std::string Sum(std::string in = {}) const;

 private:
  std::array<uint8_t, Size> checkSum();
  void block(std::span<const uint8_t> p);

  uint32_t h_[5];
  uint8_t x_[BlockSize];
  size_t nx_;
  uint64_t len_;
};

// The digest of p in one call.
std::array<uint8_t, Size> Sum(std::string_view p);

}  // namespace vamu::sha1
