// The inner block hash of the platform's content hash: SHA-1 of each block of blockSize bytes
// (every caller uses 4 MiB), a block closed as soon as it is full. Its 20-byte sum is the SHA-1
// of the data while at most one block was hashed, else the SHA-1 of the concatenated block
// sums. Only the 20-byte sums of closed blocks are kept, never the data.
//
// One object serves one thread at a time. Sum works on copies and leaves the state unchanged,
// so a hash can be summed while data keeps flowing into it (from the same thread).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/io.h"
#include "storage/etag/sha1.h"

namespace vamu::etag {

class TovixHash final : public base::Writer {
 public:
  // blockSize must be positive.
  explicit TovixHash(int64_t blockSize);

  // Takes all of data; never fails.
  base::IoResult Write(std::span<const char> data) override;
  // b followed by the 20-byte sum.
  std::string Sum(std::string b = {}) const;
  void Reset();
  int Size() const { return 20; }
  int BlockSize() const { return 64; }

 private:
  Sha1 blockSha1_;     // the current block
  int64_t blockLeft_;  // bytes still missing from the current block
  int64_t blockSize_;
  std::string sums_;   // the 20-byte sums of the closed blocks, in order
};

inline TovixHash NewWith(int64_t blockSize) { return TovixHash(blockSize); }

}  // namespace vamu::etag
