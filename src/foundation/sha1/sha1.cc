/*
 * Computes SHA-1 over input that may arrive in pieces of any size. Write hashes whole 64-byte
 * blocks and parks the remainder in x_, with nx_ counting the parked bytes and len_ the total.
 * checkSum pads by calling Write again, which uses up the state, so Sum finishes a copy and leaves
 * the original able to continue.
 */
#include "foundation/sha1/sha1.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace vamu::sha1 {

namespace {

constexpr uint32_t init0 = 0x67452301, init1 = 0xEFCDAB89, init2 = 0x98BADCFE, init3 = 0x10325476,
                   init4 = 0xC3D2E1F0;
constexpr uint32_t _K0 = 0x5A827999, _K1 = 0x6ED9EBA1, _K2 = 0x8F1BBCDC, _K3 = 0xCA62C1D6;

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

void Digest::Reset() {
  h_[0] = init0;
  h_[1] = init1;
  h_[2] = init2;
  h_[3] = init3;
  h_[4] = init4;
  nx_ = 0;
  len_ = 0;
}

size_t Digest::Write(std::span<const uint8_t> p) {
  const size_t n = p.size();
  len_ += n;
  if (nx_ > 0) {
    const size_t take = std::min(p.size(), BlockSize - nx_);
    std::memcpy(x_ + nx_, p.data(), take);
    nx_ += take;
    if (nx_ == BlockSize) {
      block(std::span(x_, BlockSize));
      nx_ = 0;
    }
    p = p.subspan(take);
  }
  if (p.size() >= BlockSize) {
    const size_t whole = p.size() & ~(BlockSize - 1);
    block(p.first(whole));
    p = p.subspan(whole);
  }
  // Bytes left at this point imply nx_ is 0, since a buffer still partly filled has swallowed the
  // entire input; so the copy may start at x_[0].
  if (!p.empty()) {
    std::memcpy(x_, p.data(), p.size());
    nx_ = p.size();
  }
  return n;
}

std::string Digest::Sum(std::string in) const {
  Digest copy = *this;
  const auto sum = copy.checkSum();
  in.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return in;
}

std::array<uint8_t, Size> Digest::checkSum() {
  // Saved first, because the padding passes through Write and raises len_.
  const uint64_t len = len_;
  uint8_t tmp[64] = {0x80};
  // Fills up to 56 bytes modulo 64 so that the 8-byte bit count ends a block: 3 bytes get 53 of
  // padding, 60 get 60. The result lies between 1 and 64, so the 0x80 marker is always included
  // and tmp suffices.
  const size_t pad = len % 64 < 56 ? 56 - len % 64 : 120 - len % 64;
  Write(std::span<const uint8_t>(tmp, pad));
  const uint64_t bits = len << 3;
  for (int i = 0; i < 8; i++) tmp[i] = uint8_t(bits >> (56 - 8 * i));
  Write(std::span<const uint8_t>(tmp, 8));
  if (nx_ != 0) throw std::logic_error("d.nx != 0");
  std::array<uint8_t, Size> out{};
  for (int i = 0; i < 5; i++) {
    for (int j = 0; j < 4; j++) out[4 * i + j] = uint8_t(h_[i] >> (24 - 8 * j));
  }
  return out;
}

// The plain compression: 80 rounds over a 16-word circular schedule per block.
void Digest::block(std::span<const uint8_t> p) {
  uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
  uint32_t w[16];
  for (; p.size() >= BlockSize; p = p.subspan(BlockSize)) {
    for (int i = 0; i < 16; i++) w[i] = Be32(p.data() + 4 * i);
    uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
    for (int i = 0; i < 80; i++) {
      if (i >= 16) {
        // Slot i & 0xf still holds word i - 16 until the next line overwrites it, so 16 words are
        // enough; round 16 reads slots 13, 8, 2 and 0.
        const uint32_t t = w[(i - 3) & 0xf] ^ w[(i - 8) & 0xf] ^ w[(i - 14) & 0xf] ^ w[i & 0xf];
        w[i & 0xf] = std::rotl(t, 1);
      }
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = _K0;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = _K1;
      } else if (i < 60) {
        f = ((b | c) & d) | (b & c);
        k = _K2;
      } else {
        f = b ^ c ^ d;
        k = _K3;
      }
      const uint32_t t = std::rotl(a, 5) + f + e + w[i & 0xf] + k;
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = t;
    }
    h0 += a;
    h1 += b;
    h2 += c;
    h3 += d;
    h4 += e;
  }
  h_[0] = h0;
  h_[1] = h1;
  h_[2] = h2;
  h_[3] = h3;
  h_[4] = h4;
}

std::array<uint8_t, Size> Sum(std::string_view p) {
  Digest d;
  d.Write(p);
  const std::string s = d.Sum();
  std::array<uint8_t, Size> out{};
  std::memcpy(out.data(), s.data(), Size);
  return out;
}

}  // namespace vamu::sha1
