/*
 * Drives Readers and Writers in loops until a buffer is full, a limit is passed or the stream
 * ends. Bytes that come along with an error are counted before the error is looked at, since a
 * reader may deliver its last bytes together with the end of stream. ReadAllAtMost gets its bound
 * by placing a LimitedReader in front of ReadAll.
 */
#include "base/io.h"

#include <vector>

namespace vamu::base {

IoResult LimitedReader::Read(std::span<char> buf) {
  if (N <= 0) return {0, ErrEOF()};
  if (static_cast<int64_t>(buf.size()) > N) buf = buf.first(static_cast<size_t>(N));
  IoResult r = R->Read(buf);
  N -= static_cast<int64_t>(r.n);
  return r;
}

IoResult ReadFull(Reader& r, std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto [n, err] = r.Read(buf.subspan(done));
    done += n;
    if (err) {
      if (err == ErrEOF()) {
        // The end of stream may arrive with the very bytes that fill the buffer; that is success.
        if (done == buf.size()) return {done, nullptr};
        return {done, done == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      }
      return {done, err};
    }
  }
  return {done, nullptr};
}

Result<std::string> ReadAllAtMost(Reader& r, int64_t limit) {
  // One byte more than the limit is let through, so a longer stream shows itself: with limit 10, a
  // size of 11 is the error. At INT64_MAX the addition would overflow.
  LimitedReader lim(r, limit < INT64_MAX ? limit + 1 : limit);
  auto out = ReadAll(lim);
  if (!out.err && static_cast<int64_t>(out.value.size()) > limit)
    return NewError("body larger than " + std::to_string(limit) + " bytes");
  return out;
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t chunk = 32 * 1024;
  for (;;) {
    size_t old = out.size();
    out.resize(old + chunk);
    auto [n, err] = r.Read(std::span<char>(out.data() + old, chunk));
    out.resize(old + n);
    if (err == ErrEOF()) return out;
    if (err) return {std::move(out), err};
    if (chunk < (1u << 20)) chunk *= 2;
  }
}

Result<int64_t> Copy(Writer& w, Reader& r) {
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    auto [n, err] = r.Read(buf);
    if (n > 0) {
      auto wr = w.Write(std::span<const char>(buf.data(), n));
      total += static_cast<int64_t>(wr.n);
      if (wr.err) return {total, wr.err};
      if (wr.n != n) return {total, ErrShortWrite()};
    }
    if (err == ErrEOF()) return total;
    if (err) return {total, err};
  }
}

IoResult WriteString(Writer& w, std::string_view data) {
  return w.Write(std::span<const char>(data.data(), data.size()));
}

}  // namespace vamu::base
