#include "vamuimport/url/escape.h"

#include <cstddef>

namespace vamu::url {

namespace {

bool ShouldEscape(unsigned char c, Encoding mode) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case EncodePath:
          return c == '?';
        case EncodeUserPassword:
          return c == '@' || c == '/' || c == ':';
        case EncodeQueryComponent:
          return true;
        case EncodeFragment:
          return false;
        case EncodePathSegment:
          return c == ',' || c == '/' || c == ';' || c == '?';
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::string EscapeEx(std::string s, Encoding mode) {
  size_t spaces = 0, hex = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) continue;
    if (c == ' ' && mode == EncodeQueryComponent) {
      ++spaces;
    } else {
      ++hex;
    }
  }
  if (spaces == 0 && hex == 0) return s;

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(s.size() + 2 * hex, '\0');
  size_t j = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out[j++] = ch;
    } else if (c == ' ' && mode == EncodeQueryComponent) {
      out[j++] = '+';
    } else {
      out[j++] = '%';
      out[j++] = kHex[c >> 4];
      out[j++] = kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vamu::url
