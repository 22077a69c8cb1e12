// The offset reader: a sequential reader over a random-access source that remembers the next
// offset to read. It is itself a random-access source (ReadAt goes straight to the source and
// leaves the offset alone), so a replayable body is read again from any offset through a fresh
// one. It does not own the source. One thread at a time; several offset readers may share one
// source when the source's ReadAt is safe for that.
#pragma once

#include <cstdint>
#include <span>

#include "base/io.h"

namespace vamu::io {

class Reader : public base::Reader, public base::ReaderAt {
 public:
  explicit Reader(base::ReaderAt& src, int64_t offset = 0) : Src(&src), Offset(offset) {}

  // Reads at Offset and advances it by the count, whatever the error; returns what the source
  // returned.
  base::IoResult Read(std::span<char> p) override {
    base::IoResult r = Src->ReadAt(p, Offset);
    Offset += static_cast<int64_t>(r.n);
    return r;
  }
  base::IoResult ReadAt(std::span<char> p, int64_t off) override { return Src->ReadAt(p, off); }

  base::ReaderAt* Src;  // not owned
  int64_t Offset;
};

}  // namespace vamu::io
