// One-shot digests and MACs of whole texts in memory, for the request signers of the base layer
// (the S3 and OSS clients). Pure functions over OpenSSL; callable from any thread.
//
// OpenSSL fails here only when the library itself is unusable (no provider, no memory): that
// throws std::runtime_error, a programming or installation fault rather than an input error.
#pragma once

#include <string>
#include <string_view>

namespace vamu::base {

// The 32-byte SHA-256 of data.
std::string Sha256(std::string_view data);
// The 20-byte SHA-1 of data.
std::string Sha1(std::string_view data);
// The 32-byte HMAC-SHA256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);
// The 20-byte HMAC-SHA1 of data under key.
std::string HmacSha1(std::string_view key, std::string_view data);

}  // namespace vamu::base
