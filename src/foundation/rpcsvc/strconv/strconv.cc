/*
 * Parses text strictly, with a value stored in *out on success and on failure alike. The integer
 * parsers share Digits, which separates bad syntax from overflow; they then apply the limits of
 * the requested width. ParseFloat checks the whole text against a decimal grammar first and only
 * then lets the C library convert it.
 */
#include "foundation/rpcsvc/strconv/strconv.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/http/header.h"
#include "base/text.h"

namespace vamu::strconv {

namespace {

base::Error NumError(std::string_view fn, std::string_view s, std::string_view what) {
  return base::NewError("strconv." + std::string(fn) + ": parsing " + base::Quote(s) + ": " + std::string(what));
}
constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

// Decimal digits into *out; false on a non-digit or an empty text; *over when it does not fit.
bool Digits(std::string_view s, uint64_t* out, bool* over) {
  if (s.empty()) return false;
  uint64_t n = 0;
  *over = false;
  // The loop goes on after an overflow, so a later non-digit still makes the text bad syntax
  // rather than out of range.
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<uint64_t>(c - '0');
    // Asks whether n * 10 + d would exceed the maximum without computing it. For n =
    // 1844674407370955161, d = 5 still fits and gives the 64-bit maximum, while d = 6 overflows.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      *over = true;
      n = std::numeric_limits<uint64_t>::max();
    } else if (!*over) {
      n = n * 10 + d;
    }
  }
  *out = n;
  return true;
}

}  // namespace

const base::Error& ErrOmit() {
  static const base::Error e = base::NewError("omit");
  return e;
}

const base::Error& ErrUnsupportType() {
  static const base::Error e = base::NewError("unsupport type");
  return e;
}

base::Error ParseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, nullptr;
  }
  *out = false;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return nullptr;
  }
  return NumError("ParseBool", s, kSyntax);
}

base::Error ParseUint(std::string_view s, int bits, uint64_t* out) {
  *out = 0;
  uint64_t n = 0;
  bool over = false;
  // No sign is accepted here: "+5" is bad syntax and leaves 0.
  if (!Digits(s, &n, &over)) return NumError("ParseUint", s, kSyntax);
  // Shifting by 64 would be undefined, so the full width is a case of its own. For 8 bits max is
  // 255, and "300" stores 255 with a range error.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (over || n > max) {
    *out = max;
    return NumError("ParseUint", s, kRange);
  }
  *out = n;
  return nullptr;
}

base::Error ParseInt(std::string_view s, int bits, int64_t* out) {
  *out = 0;
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t n = 0;
  bool over = false;
  if (!Digits(digits, &n, &over)) return NumError("ParseInt", s, kSyntax);
  // For 8 bits cutoff is 128: "127" fits, while "128" stores 127 with a range error.
  uint64_t cutoff = uint64_t{1} << (bits - 1);  // |min|; max is cutoff - 1
  if (!neg && (over || n >= cutoff)) {
    *out = static_cast<int64_t>(cutoff - 1);
    return NumError("ParseInt", s, kRange);
  }
  // A negative number may equal cutoff, so "-128" fits 8 bits and "-129" stores -128. The limit is
  // built as -(cutoff - 1) - 1 because at 64 bits cutoff itself does not fit int64_t.
  if (neg && (over || n > cutoff)) {
    *out = -static_cast<int64_t>(cutoff - 1) - 1;
    return NumError("ParseInt", s, kRange);
  }
  *out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return nullptr;
}

base::Error ParseFloat(std::string_view s, int bits, double* out) {
  *out = 0;
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base::http::EqualFold(body, "inf") || base::http::EqualFold(body, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return nullptr;
  }
  // The sizes differ once a sign was removed, so "-nan" is refused although "-inf" is accepted.
  if (base::http::EqualFold(body, "nan") && body.size() == s.size()) {
    *out = std::nan("");
    return nullptr;
  }
  // Decimal only: digits with an optional point and exponent; nothing else (no blanks, no hex,
  // no "nan(...)"), which strtod would take.
  bool digit = false;
  size_t i = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digit = true;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digit = true;
  }
  if (digit && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    size_t k = j;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k;
    // An exponent without digits, as in "1e+", moves i past the end so that the check below fails.
    i = k > j ? k : body.size() + 1;
  }
  if (!digit || i != body.size()) return NumError("ParseFloat", s, kSyntax);
  // strtof and strtod need a terminating zero, which a string_view does not promise.
  std::string text(s);
  errno = 0;
  // Narrow values are parsed as float directly, so they are rounded once and "1e39" overflows at
  // 32 bits.
  double d = bits == 32 ? static_cast<double>(std::strtof(text.c_str(), nullptr)) : std::strtod(text.c_str(), nullptr);
  *out = d;
  // A written infinity has returned above, so this one comes from overflow; *out keeps it.
  if (std::isinf(d)) return NumError("ParseFloat", s, kRange);
  return nullptr;
}

}  // namespace vamu::strconv
