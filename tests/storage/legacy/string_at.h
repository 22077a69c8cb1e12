// An in-memory source for the upload tests, readable at offsets and in sequence.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "base/io.h"

namespace vamu::vamucli::testing {

// Serves a fixed string both by offset and in sequence. Read is ReadAt at a cursor that only Read
// moves, so the two can be mixed on one object.
class StringAt : public base::ReaderAt, public base::Reader {
 public:
  explicit StringAt(std::string s) : s_(std::move(s)) {}
  base::IoResult ReadAt(std::span<char> buf, int64_t off) override {
    if (off >= static_cast<int64_t>(s_.size())) return {0, base::ErrEOF()};
    const size_t n = std::min(buf.size(), s_.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), s_.data() + off, n);
    return {n, n < buf.size() ? base::ErrEOF() : nullptr};
  }
  base::IoResult Read(std::span<char> buf) override {
    auto r = ReadAt(buf.first(std::min<size_t>(buf.size(), 7000)), pos_);  // small reads
    pos_ += static_cast<int64_t>(r.n);
    // ReadAt returns EOF together with a short last piece; Read holds it back until nothing is
    // left.
    if (r.n > 0) r.err = nullptr;
    return r;
  }

 private:
  std::string s_;
  int64_t pos_ = 0;
};

}  // namespace vamu::vamucli::testing
