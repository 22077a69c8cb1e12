// The in-memory reader: a byte array with a read position that can be moved and rewound, and
// whose unread bytes can be looked at (Bytes) without being consumed. It never copies the bytes:
// made over a span it does not own them (they must outlive the reader), made over a string moved in
// it keeps that string. It is a request body that can be read again (seekable::SeekableCloser).
// One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "foundation/bytes/seekable/seekable.h"

namespace vamu::bytes {

class Reader : public seekable::SeekableCloser, public base::Seeker {
 public:
  explicit Reader(std::span<const char> val) : b(val) {}
  // Keeps val (moved in).
  explicit Reader(std::string&& val) : own_(std::move(val)), b(own_) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The unread bytes, sharing memory with the array; the position does not move.
  std::span<const char> Bytes() override;
  base::Error Close() override { return nullptr; }
  // The number of unread bytes.
  int64_t Len() const;
  // Copies what is unread into p. 0 bytes with ErrEOF() only when nothing is left and p is not
  // empty.
  base::IoResult Read(std::span<char> p) override;
  // Moves the position from the start, the current position or the end. A target past the end
  // is cut to the length; a negative target or another whence is EINVAL and moves nothing.
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  base::Error SeekToBegin() override {
    off = 0;
    return nullptr;
  }

 private:
  std::string own_;
  std::span<const char> b;
  int64_t off = 0;  // 0 <= off <= len(b)
};

inline std::unique_ptr<Reader> NewReader(std::span<const char> val) { return std::make_unique<Reader>(val); }

}  // namespace vamu::bytes
