/*
 * Builds the file-handle errors and empty-input digests once, in a function-local static that Init
 * forces into being at start-up.
 */
#include "foundation/startup/fh.h"

#include <cstring>

#include "base/digest.h"
#include "foundation/sha1/sha1.h"

namespace vamu::fh {

namespace {

Sha1Sum StandardEmptySha1() {
  const std::string sum = base::Sha1("");
  Sha1Sum out{};
  // Copies 20 bytes without checking the length, so Sha1 must return the raw digest, not hex.
  std::memcpy(out.data(), sum.data(), out.size());
  return out;
}

Tables Make() {
  using base::NewError;
  // Positional: follows the member order of Tables.
  Tables t{NewError("invalid fh"),
           NewError("no such common getter"),
           NewError("crc not match"),
           NewError("invalid multipart fh"),
           NewError("invalid multipart size fh"),
           NewError("invalid pfd fh"),
           NewError("invalid msf fh"),
           sha1::Sum(""),
           sha1::Sum(""),
           {},
           {}};
  t.zeroSha1.fill(StandardEmptySha1());
  return t;
}

}  // namespace

const Tables& tables() {
  static const Tables t = Make();
  return t;
}

void Init() { tables(); }

}  // namespace vamu::fh
