// The platform's content hash: 21 bytes, a kind byte and a 20-byte SHA-1 value, written as text
// in URL-safe Base64 with padding (28 characters).
//
//  - plain form (New): kind 0x16 when at most 4 MiB were hashed, else 0x96, then the inner sum
//    of a 4 MiB block hash over all the data;
//  - part form (NewWith over the part sizes of a multipart object): kind 0x9E, then the SHA-1 of
//    the inner sums of the parts, in part order. A part is closed when a byte of the next part
//    arrives; the last part is always taken from the running inner hash.
//
// A Digest serves one thread at a time. Sum works on copies and leaves the state unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "storage/etag/tovix_hash.h"

namespace vamu::tetag {

// Bytes of a content hash.
constexpr int Size = 21;

constexpr unsigned char kKindSmall = 0x16;  // plain, at most one block
constexpr unsigned char kKindLarge = 0x96;  // plain, more than one block
constexpr unsigned char kKindPart = 0x9E;   // part form

class Digest final : public base::Writer {
 public:
  // A plain-form digest.
  Digest();

  // Plain form: takes all of data. Part form: when data would run past the sum of the part
  // sizes, takes nothing and fails with "tetag part size not match ".
  base::IoResult Write(std::span<const char> data) override;
  // b followed by the 21 bytes.
  std::string Sum(std::string b = {}) const;
  // Back to the state of a new digest of the same form (and parts).
  void Reset();
  int Size() const { return tetag::Size; }
  int BlockSize() const { return inner_.BlockSize(); }

 private:
  friend base::Result<Digest> NewWith(std::span<const int64_t> parts);

  etag::TovixHash inner_;
  int64_t writeSize_ = 0;       // bytes written so far
  std::vector<int64_t> parts_;  // part sizes; empty for the plain form
  int64_t partSize_ = 0;        // sum of parts_
  size_t partIndex_ = 0;        // the current part
  int64_t partLeft_ = 0;        // bytes still missing from the current part
  std::string sums_;            // inner sums of the closed parts, 20 bytes each
};

inline Digest New() { return Digest(); }

// A part-form digest over the given part sizes (a plain-form one for an empty list). A negative
// size, or sizes whose sum overflows, are refused with a status-400 error.
base::Result<Digest> NewWith(std::span<const int64_t> parts);

// The error of a write past the end of the parts: "tetag part size not match ".
const base::Error& ErrPartSizeNotMatch();

// The 21 bytes of a content hash given as text. Errors: the text is not URL-safe Base64 with
// padding, "tetag size not match", "invalid first byte of tetag".
base::Result<std::string> ParseTetag(std::string_view text);

// Whether a content hash given as text is of the part form; ParseTetag's error otherwise.
base::Result<bool> UsePartEtag(std::string_view text);

}  // namespace vamu::tetag
