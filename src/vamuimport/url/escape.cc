/*
 * Percent-escapes text in two passes: the first counts the bytes to escape, the second fills a
 * string of exactly the resulting size. Both passes ask ShouldEscapeAt the same question, and the
 * size is right only as long as their answers agree. The two public functions differ in whether
 * escapes already present are kept.
 */
#include "vamuimport/url/escape.h"

#include <cstddef>
#include <utility>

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

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Whether s[i] is escaped: by the mode's byte classes, except that with keepEscapes a "%" that
// starts "%" and two hexadecimal digits stays.
bool ShouldEscapeAt(const std::string& s, size_t i, Encoding mode, bool keepEscapes) {
  // The length test keeps the look-ahead inside the string: a final "%4" is no escape and becomes
  // "%254".
  if (keepEscapes && s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) return false;
  return ShouldEscape(static_cast<unsigned char>(s[i]), mode);
}

std::string Escape(std::string s, Encoding mode, bool keepEscapes) {
  size_t spaces = 0, hex = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!ShouldEscapeAt(s, i, mode, keepEscapes)) continue;
    if (c == ' ' && mode == EncodeQueryComponent) {
      // A blank written as "+" keeps its length, so it adds nothing to the output size.
      ++spaces;
    } else {
      ++hex;
    }
  }
  if (spaces == 0 && hex == 0) return s;

  static constexpr char kHex[] = "0123456789ABCDEF";
  // An escape turns one byte into three, hence two more for each: "a?b" has 3 bytes and one
  // escape, so 5 for "a%3Fb".
  std::string out(s.size() + 2 * hex, '\0');
  size_t j = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because the two halves of the byte index kHex below; a negative char would index
    // outside it.
    auto c = static_cast<unsigned char>(s[i]);
    if (!ShouldEscapeAt(s, i, mode, keepEscapes)) {
      out[j++] = s[i];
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

}  // namespace

std::string EscapeEx(std::string s, Encoding mode) { return Escape(std::move(s), mode, false); }

std::string EscapePathKeepEscapes(std::string s) { return Escape(std::move(s), EncodePath, true); }

}  // namespace vamu::url
