// Stream interfaces. A read returns a count and an Error; ErrEOF() says the source is
// exhausted (with the last bytes or after them). A read at an offset returns fewer bytes than
// asked only together with an error. A write takes all bytes or reports an error. Errors other
// than end of stream pass through wrappers unchanged. Implementations say in their own header
// what may be called concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vamu::base {

struct IoResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<char> buf) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual IoResult ReadAt(std::span<char> buf, int64_t off) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const char> data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };
class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// Reads at most N bytes from R, then reports end of stream. Does not own R.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : R(&r), N(n) {}
  IoResult Read(std::span<char> buf) override;

  Reader* R;
  int64_t N;  // bytes still allowed
};

// Reads until buf is full; ErrUnexpectedEOF when the stream ends part way, ErrEOF when it ends
// before the first byte.
IoResult ReadFull(Reader& r, std::span<char> buf);
// Reads everything to the end of the stream.
Result<std::string> ReadAll(Reader& r);
// Reads to the end of the stream, which must hold at most limit bytes: a longer stream is the
// error "body larger than LIMIT bytes" once limit + 1 bytes have arrived (no more are read).
Result<std::string> ReadAllAtMost(Reader& r, int64_t limit);
// Copies r to w until the end of r; returns the bytes copied.
Result<int64_t> Copy(Writer& w, Reader& r);
// Writes all of data.
IoResult WriteString(Writer& w, std::string_view data);

}  // namespace vamu::base
