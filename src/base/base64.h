// Base64 in the standard and URL-safe alphabets, with or without "=" padding. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vamu::base {

enum class B64 { kStd, kStdRaw, kUrl, kUrlRaw };  // Raw: no padding

std::string Base64Encode(std::string_view data, B64 kind);
// Nullopt when the text is not valid in that encoding (padding required for the padded kinds,
// refused for the raw ones).
std::optional<std::string> Base64Decode(std::string_view text, B64 kind);

inline std::string UrlsafeBase64(std::string_view d) { return Base64Encode(d, B64::kUrl); }
inline std::string StdBase64(std::string_view d) { return Base64Encode(d, B64::kStd); }

// Lower-case hexadecimal of bytes.
std::string Hex(std::string_view data);
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace vamu::base
