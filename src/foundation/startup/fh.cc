#include "foundation/startup/fh.h"

#include <openssl/evp.h>

#include "foundation/sha1/sha1.h"

namespace vamu::fh {

namespace {

Sha1Sum StandardEmptySha1() {
  Sha1Sum out{};
  unsigned int n = 0;
  EVP_Digest("", 0, out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

Tables Make() {
  using base::NewError;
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
