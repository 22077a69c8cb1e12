// Readers and writers over strings in memory, for tests and fuzz targets: a reader that hands out
// at most step bytes a call, and a writer that can be told to fail after some calls. One thread
// at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"

namespace vamu::testing {

struct StringReader : base::Reader {
  explicit StringReader(std::string_view d, size_t step = SIZE_MAX) : data(d), step(step) {}
  base::IoResult Read(std::span<char> p) override {
    if (pos == data.size()) return {0, base::ErrEOF()};
    size_t n = std::min({p.size(), data.size() - pos, step});
    std::copy_n(data.data() + pos, n, p.data());
    pos += n;
    return {n, nullptr};
  }
  std::string_view data;
  size_t step;
  size_t pos = 0;
};

struct StringWriter : base::Writer {
  base::IoResult Write(std::span<const char> p) override {
    ++calls;
    if (failAfter >= 0 && calls > failAfter) return {0, base::NewError("disk full")};
    out.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::string out;
  int calls = 0;
  int failAfter = -1;  // calls that succeed before every later one fails; -1: none fails
};

}  // namespace vamu::testing
