/*
 * Turns text into forms fit for log lines and messages: quoted with escapes, cut to a number of
 * bytes, or joined from stored words. DecodeRune is the base of the first: Quote and ValidUtf8
 * step through a string by the length it returns and take 0 as an invalid sequence at that offset.
 * The cutting functions do not decode; they look only for continuation bytes, so they accept
 * invalid UTF-8 as well.
 */
#include "base/text.h"

#include <cstdint>

namespace vamu::base {

size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len;
  uint32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest value that needs this many bytes, so the range check after the loop
    // refuses overlong forms: C0 80 gives r = 0, which is below 0x80.
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

bool ValidUtf8(std::string_view s, size_t* badAt) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      if (badAt) *badAt = i;
      return false;
    }
    i += n;
  }
  return true;
}

namespace {

bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      // Only one byte is passed over, so decoding resumes at the very next byte and a valid
      // character there is kept.
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {
// The length of text's longest prefix of at most max bytes that ends at a character boundary.
size_t BoundaryAtMost(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  // text[max] exists because text is longer than max. A continuation byte there means the cut
  // would split a character, so end moves back to its lead byte: for the bytes 61 C3 A9 and max 2,
  // end becomes 1.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}
}  // namespace

std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // The three dots count towards max: with max 10, at most 7 bytes of text remain.
  std::string out(text.substr(0, BoundaryAtMost(text, max > 3 ? max - 3 : 0)));
  out += "...";
  return out;
}

std::string LogCut(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(text.substr(0, BoundaryAtMost(text, max)));
  out += fmt::format("...({} bytes)", text.size());
  return out;
}

std::string PlainWords(const Words& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i > 0 && !w[i - 1].isString && !w[i].isString) out += ' ';
    out += w[i].text;
  }
  return out;
}

}  // namespace vamu::base
