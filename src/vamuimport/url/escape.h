// Percent-escaping of text by the part of a URL it is put into; the download URLs of the
// same-platform source escape object keys with it, those of the HTTP source keep the escapes a
// key already holds. Pure functions: safe from any thread.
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

// s escaped as EscapeEx(s, EncodePath) escapes it, except that a "%" followed by two hexadecimal
// digits (either case) stays as it is: it is taken for an escape already made, so a path written
// escaped goes out unchanged. Any other "%" becomes "%25"; "/" stays a separator; "?" and "#"
// become "%3F" and "%23", so the text is all path, with no query or fragment.
std::string EscapePathKeepEscapes(std::string s);

}  // namespace vamu::url
