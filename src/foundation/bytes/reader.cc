/*
 * Serves bytes held in memory through one offset: Read copies and advances it, Seek moves it, and
 * Bytes and Len derive the unread part from it.
 */
#include "foundation/bytes/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vamu::bytes {

std::span<const char> Reader::Bytes() { return b.subspan(static_cast<size_t>(off)); }

int64_t Reader::Len() const {
  int64_t n = static_cast<int64_t>(b.size());
  return off < n ? n - off : 0;
}

base::IoResult Reader::Read(std::span<char> p) {
  if (p.empty()) return {0, nullptr};
  size_t n = std::min(p.size(), static_cast<size_t>(Len()));
  if (n == 0) return {0, base::ErrEOF()};
  std::memcpy(p.data(), b.data() + off, n);
  off += static_cast<int64_t>(n);
  return {n, nullptr};
}

base::Result<int64_t> Reader::Seek(int64_t offset, base::Whence whence) {
  int64_t abs;
  switch (whence) {
    case base::Whence::kStart: abs = offset; break;
    case base::Whence::kCurrent: abs = off + offset; break;
    case base::Whence::kEnd: abs = static_cast<int64_t>(b.size()) + offset; break;
    default: return base::Error(base::Errno(EINVAL));
  }
  if (abs < 0) return base::Error(base::Errno(EINVAL));
  // The clamp keeps Bytes valid, since subspan needs an offset within the span: with 10 bytes,
  // kStart 25 lands on 10 and kEnd -3 on 7.
  off = std::min(abs, static_cast<int64_t>(b.size()));
  return off;
}

}  // namespace vamu::bytes
