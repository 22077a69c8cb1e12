// Object bytes and their content hash for upload tests: a repeatable pseudo-random fill, so a
// wrong offset or a swapped part shows in the stored bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "storage/etag/tetag.h"

namespace vamu::testing {

inline std::string Bytes(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// The plain content hash of data, as the platform writes it.
inline std::string Etag(std::string_view data) {
  tetag::Digest d;
  d.Write(std::span<const char>(data.data(), data.size()));
  return base::UrlsafeBase64(d.Sum());
}

}  // namespace vamu::testing
