// Percent-escaping of text by the part of a URL it is put into; the download URLs of the
// same-platform source escape object keys with it. Pure functions: safe from any thread.
#pragma once

#include <string>

namespace vamu::url {

// The part of a URL that a text is escaped for. Any other value escapes every reserved byte.
enum Encoding : int {
  EncodePath = 1,
  EncodeUserPassword = 2,
  EncodeQueryComponent = 3,
  EncodeFragment = 4,
  EncodePathSegment = 5,
};

// s with every byte escaped that the mode does not allow as it is. Letters, digits and "-_.~"
// stay; of the reserved "$&+,/:;=?@", EncodePath escapes "?", EncodeUserPassword "@/:",
// EncodePathSegment ",/;?", EncodeFragment none, EncodeQueryComponent (and any unknown mode) all;
// every other byte (blanks, "%", "#", control bytes, each byte of a multi-byte character) is
// escaped. An escape is "%" and two upper-case hexadecimal digits, except that
// EncodeQueryComponent writes a blank as "+". Dot segments are kept: the path goes out as given.
// A text with nothing to escape is handed back as it came (no allocation when moved in).
std::string EscapeEx(std::string s, Encoding mode);

}  // namespace vamu::url
