// Helpers shared by the fuzz targets: silencing the process logger, in-memory readers and
// writers, and a check that reports a broken invariant as a crash libFuzzer keeps.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "foundation/log/log.h"

namespace vamu::fuzz {

// Sends the process logger's lines nowhere (the code under test logs every failure).
inline void QuietLogs() {
  struct Null : base::Writer {
    base::IoResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
  };
  static Null null;
  log::Std().SetOutput(&null);
}

// Aborts with a message: a broken invariant, kept by libFuzzer as a crashing input.
#define VAMU_FUZZ_CHECK(cond)                                                             \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);       \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// Bytes in memory read in pieces of at most step bytes.
struct StringReader : base::Reader {
  explicit StringReader(std::string_view d, size_t step = SIZE_MAX) : data(d), step(std::max<size_t>(step, 1)) {}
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
    out.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::string out;
};

}  // namespace vamu::fuzz
