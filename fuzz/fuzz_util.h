// Helpers shared by the fuzz targets: silencing the process logger, the in-memory readers and
// writers of the tests, and a check that reports a broken invariant as a crash libFuzzer keeps.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/io.h"
#include "foundation/log/log.h"
#include "foundation/string_io.h"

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

using testing::StringReader;
using testing::StringWriter;

}  // namespace vamu::fuzz
