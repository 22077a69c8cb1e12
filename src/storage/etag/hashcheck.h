// Parsing of an MD5 value given as text (32 hexadecimal characters, or standard Base64) and of
// the MD5 a reply announces in "Content-MD5", and the shared "hash not match" error. Pure
// functions, callable from any thread; a text that does not parse is logged at warn level under
// the caller's request id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/httputil/httputil.h"

namespace vamu::hashcheck {

// 406 "hash not match".
const httputil::ErrorInfoPtr& ErrHashNotMatch();

// The bytes of an MD5 text: none for the empty text; 32 characters are hexadecimal (either
// case), any other length standard Base64 with padding, taken whatever its decoded length. A
// text that does not decode is logged ("ParseMd5 failed") under reqId and gives none.
std::optional<std::string> ParseMd5(std::string_view reqId, std::string_view text);

// ParseMd5 of the first "Content-MD5" value of a header map (none for no map). H is any header
// map whose Get(name) gives the first value of a field, empty when it is absent.
template <class H>
std::optional<std::string> ParseMd5FromHeader(std::string_view reqId, const H* header) {
  if (!header) return std::nullopt;
  return ParseMd5(reqId, header->Get("Content-MD5"));
}

}  // namespace vamu::hashcheck
