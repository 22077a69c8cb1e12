/*
 * Turns an entry name into path text in one pass over its bytes, then decides from the encoded
 * text whether a leading "!" is needed.
 */
#include "storage/rs/uri.h"

#include <array>

namespace vamu::uri {

namespace {

constexpr char escapeChar = '\'';

// Per byte: true when kept as it is.
constexpr std::array<bool, 256> MakeKeep() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-_.~*()$&+,:;=@")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kKeep = MakeKeep();

}  // namespace

std::string Encode(std::string_view uri) {
  if (uri.empty()) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(uri.size() + 1);
  for (char ch : uri) {
    auto c = static_cast<unsigned char>(ch);
    if (kKeep[c]) {
      out += ch;
    } else if (ch == '/') {
      out += '!';
    } else {
      // "!" and the escape character are not in the table, so a literal "!" becomes '21 and cannot
      // be taken for a slash.
      out += escapeChar;
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // Encoding never shortens the name, so a size test on uri also covers the index into out.
  // "abcd:x/y" has its ":" at 4 and gives "abcd:x!y".
  bool asIs = uri[0] == '/' || uri[0] == ':' || (uri.size() > 16 && out[16] == ':') ||
              (uri.size() > 5 && (out[4] == ':' || out[5] == ':'));
  return asIs ? out : "!" + out;
}

}  // namespace vamu::uri
