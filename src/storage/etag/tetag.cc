/*
 * Computes and parses the 21-byte content hash. In plain form, Write passes everything to the 4
 * MiB block hash. In part form it cuts the stream at the part sizes, collects the inner sum of
 * each closed part in sums_, and restarts the inner hash for the next part. Sum adds the kind byte
 * and, for parts, hashes the collected sums together with that of the open part.
 */
#include "storage/etag/tetag.h"

#include <limits>

#include "base/base64.h"
#include "foundation/httputil/httputil.h"

namespace vamu::tetag {

namespace {

constexpr int64_t kBlockSize = 4 << 20;

const base::Error& ErrSizeNotMatch() {
  static const base::Error e = base::NewError("tetag size not match");
  return e;
}
const base::Error& ErrInvalidFirstByte() {
  static const base::Error e = base::NewError("invalid first byte of tetag");
  return e;
}
const base::Error& ErrIllegalBase64() {
  static const base::Error e = base::NewError("tetag is not valid URL-safe base64");
  return e;
}

}  // namespace

const base::Error& ErrPartSizeNotMatch() {
  static const base::Error e = base::NewError("tetag part size not match ");
  return e;
}

Digest::Digest() : inner_(kBlockSize) {}

base::Result<Digest> NewWith(std::span<const int64_t> parts) {
  Digest d;
  if (parts.empty()) return d;
  int64_t total = 0;
  for (int64_t size : parts) {
    // Compares with the room left before adding, because signed overflow would be undefined.
    if (size < 0 || size > std::numeric_limits<int64_t>::max() - total) {
      return base::Error(httputil::NewError(400, "invalid tetag part sizes"));
    }
    total += size;
  }
  d.parts_.assign(parts.begin(), parts.end());
  d.partSize_ = total;
  d.partLeft_ = parts.front();
  return d;
}

base::IoResult Digest::Write(std::span<const char> data) {
  if (parts_.empty()) {
    inner_.Write(data);
    writeSize_ += static_cast<int64_t>(data.size());
    return {data.size(), nullptr};
  }
  // writeSize_ stays at or below partSize_, so the difference is not negative and the cast is
  // sound.
  if (data.size() > static_cast<uint64_t>(partSize_ - writeSize_)) return {0, ErrPartSizeNotMatch()};
  const size_t n = data.size();
  // The check above keeps the index in range: the parts after the current one hold all the
  // bytes that do not fit in it.
  while (static_cast<uint64_t>(partLeft_) < data.size()) {
    // With parts of 5 and 3 bytes, a write of 6 puts 5 into the first part, closes it, and leaves
    // partLeft_ at 2 after the last byte. A write of exactly 5 leaves the first part open. A part
    // of size 0 that is passed over adds the sum of no data.
    const auto fill = static_cast<size_t>(partLeft_);
    inner_.Write(data.first(fill));
    writeSize_ += partLeft_;
    sums_ = inner_.Sum(std::move(sums_));
    inner_.Reset();
    partLeft_ = parts_[++partIndex_];
    data = data.subspan(fill);
  }
  inner_.Write(data);
  writeSize_ += static_cast<int64_t>(data.size());
  partLeft_ -= static_cast<int64_t>(data.size());
  return {n, nullptr};
}

std::string Digest::Sum(std::string b) const {
  if (parts_.empty()) {
    // Exactly 4 MiB is still the small kind, matching the inner hash, which then returns the
    // single block's own sum.
    b += static_cast<char>(writeSize_ <= kBlockSize ? kKindSmall : kKindLarge);
    return inner_.Sum(std::move(b));
  }
  etag::Sha1 outer;
  outer.Write(sums_);
  outer.Write(inner_.Sum());
  b += static_cast<char>(kKindPart);
  outer.AppendSum(b);
  return b;
}

void Digest::Reset() {
  inner_.Reset();
  writeSize_ = 0;
  sums_.clear();
  partIndex_ = 0;
  partLeft_ = parts_.empty() ? 0 : parts_.front();
}

base::Result<std::string> ParseTetag(std::string_view text) {
  auto bytes = base::Base64Decode(text, base::B64::kUrl);
  if (!bytes) return ErrIllegalBase64();
  // Checked before the first byte is read, so an empty result cannot be indexed.
  if (bytes->size() != static_cast<size_t>(Size)) return ErrSizeNotMatch();
  const auto kind = static_cast<unsigned char>((*bytes)[0]);
  if (kind != kKindSmall && kind != kKindLarge && kind != kKindPart) return ErrInvalidFirstByte();
  return std::move(*bytes);
}

base::Result<bool> UsePartEtag(std::string_view text) {
  auto [bytes, err] = ParseTetag(text);
  if (err) return {false, err};
  return static_cast<unsigned char>(bytes[0]) == kKindPart;
}

}  // namespace vamu::tetag
