#include "storage/etag/hashcheck.h"

#include "base/base64.h"
#include "base/text.h"
#include "foundation/log/log.h"

namespace vamu::hashcheck {

const httputil::ErrorInfoPtr& ErrHashNotMatch() {
  static const httputil::ErrorInfoPtr e = httputil::NewError(406, "hash not match");
  return e;
}

std::optional<std::string> ParseMd5(std::string_view reqId, std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<std::string> bytes;
  const char* failure;
  if (text.size() == 32) {
    bytes = base::HexDecode(text);
    failure = "invalid hexadecimal text";
  } else {
    bytes = base::Base64Decode(text, base::B64::kStd);
    failure = "illegal base64 data";
  }
  if (!bytes) {
    // The text comes from outside (a reply header, a key file): quoted, so it cannot forge lines,
    // and cut, so it cannot flood the log.
    log::Std().Output(reqId, log::Lwarn, base::SourceLocation::current(),
                      base::Line("ParseMd5 failed", base::Quote(base::LogCut(text)), failure));
  }
  return bytes;
}

}  // namespace vamu::hashcheck
