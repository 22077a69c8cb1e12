/*
 * Hashes a stream in fixed-size blocks: Write closes each full block into sums_, and Sum combines
 * those sums with the open block, if any.
 */
#include "storage/etag/tovix_hash.h"

#include <stdexcept>

namespace vamu::etag {

TovixHash::TovixHash(int64_t blockSize) : blockLeft_(blockSize), blockSize_(blockSize) {
  if (blockSize <= 0) throw std::invalid_argument("block size of a content hash must be positive");
}

base::IoResult TovixHash::Write(std::span<const char> data) {
  const size_t n = data.size();
  // A block closes as soon as it is full, so blockLeft_ stays between 1 and blockSize_.
  while (data.size() >= static_cast<uint64_t>(blockLeft_)) {
    const auto fill = static_cast<size_t>(blockLeft_);
    blockSha1_.Write(data.first(fill));
    blockSha1_.AppendSumAndReset(sums_);
    blockLeft_ = blockSize_;
    data = data.subspan(fill);
  }
  blockSha1_.Write(data);
  blockLeft_ -= static_cast<int64_t>(data.size());
  return {n, nullptr};
}

std::string TovixHash::Sum(std::string b) const {
  if (sums_.empty()) {
    blockSha1_.AppendSum(b);
    return b;
  }
  const bool pending = blockLeft_ < blockSize_;
  // With 4-byte blocks, 4 bytes give the sum of that one block, while 5 bytes give the SHA-1 of
  // two sums, the second being that of the pending byte.
  if (sums_.size() == Sha1::kSize && !pending) {
    b += sums_;
    return b;
  }
  Sha1 outer;
  outer.Write(sums_);
  if (pending) {
    std::string last;
    blockSha1_.AppendSum(last);
    outer.Write(last);
  }
  outer.AppendSum(b);
  return b;
}

void TovixHash::Reset() {
  blockSha1_.Reset();
  blockLeft_ = blockSize_;
  sums_.clear();
}

}  // namespace vamu::etag
