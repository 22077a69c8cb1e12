// Start-up values of the file-handle packages: their errors and the SHA-1 of empty input that
// each keeps (the append and multipart packages compute it with the in-house SHA-1, the others
// with the standard one). Built once by Init on the start-up thread; read-only after.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"

namespace vamu::fh {

using Sha1Sum = std::array<uint8_t, 20>;

struct Tables {
  base::Error ErrInvalidFh;           // proto
  base::Error ErrNoSuchCommonGetter;  // stream
  base::Error ErrCrcNotMatch;         // append
  base::Error ErrInvalidMultipartFh, ErrInvalidMultipartSizeFh, ErrInvalidPfdFh, ErrInvalidMsfFh;  // multipart
  Sha1Sum appendZeroSha1, multipartZeroSha1;  // in-house SHA-1
  // dummy, localfs, msf, pfd, ossbd, sha1bd, in that order: standard SHA-1.
  std::array<Sha1Sum, 6> zeroSha1;
  std::map<std::string, std::string> ReadFromEbd;  // sha1bdebd: empty
};
const Tables& tables();

void Init();

}  // namespace vamu::fh
