/*
 * Converts bytes to Base64 or hexadecimal text and back. The kind decides alphabet and padding
 * through two small predicates that encoder and decoder share, so both sides agree on each kind.
 * Decoding is strict: a bad length, a foreign character or nonzero leftover bits yield nullopt,
 * not a partial result.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace vamu::base {

namespace {
constexpr char kStdAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsUrl(B64 k) { return k == B64::kUrl || k == B64::kUrlRaw; }
bool IsPadded(B64 k) { return k == B64::kStd || k == B64::kUrl; }

// Inverts an alphabet: the entry for a character is its 6-bit value, or -1 when it is not in the
// alphabet. "=" is in neither, so it maps to -1.
std::array<int8_t, 256> MakeTable(const char* alpha) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}
}  // namespace

std::string Base64Encode(std::string_view data, B64 kind) {
  const char* a = IsUrl(kind) ? kUrlAlpha : kStdAlpha;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters. Unpadded output may need fewer.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. "M" gives "TQ" plus two "=" when padded, and "Ma" gives
    // "TWE" plus one.
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (rest == 2) out += a[v >> 6 & 63];
    if (IsPadded(kind)) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, B64 kind) {
  static const auto kStdTable = MakeTable(kStdAlpha);
  static const auto kUrlTable = MakeTable(kUrlAlpha);
  const auto& t = IsUrl(kind) ? kUrlTable : kStdTable;
  size_t len = text.size();
  if (IsPadded(kind)) {
    if (len % 4 != 0) return std::nullopt;
    // At most two "=" are stripped. A third stays in the text and is refused by the table lookup.
    size_t pad = 0;
    while (pad < 2 && len > 0 && text[len - 1] == '=') --len, ++pad;
  } else if (len % 4 == 1) {
    // A lone last character carries 6 bits, too few for a byte.
    return std::nullopt;
  }
  std::string out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int8_t v = t[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned accumulator; only the low ones counted by bits
    // still matter.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Leftover bits must be zero, so that one byte string has one spelling: "TQ==" decodes to "M",
  // while "TR==" leaves 0001 and is refused.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray bits
  return out;
}

std::string Hex(std::string_view data) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  // Takes both cases although Hex writes lower case, so decoding "AB" and encoding again gives
  // "ab".
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int h = nib(text[i]), l = nib(text[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h << 4 | l);
  }
  return out;
}

}  // namespace vamu::base
