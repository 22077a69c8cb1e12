// The OpenSSL algorithms of the storage client, each fetched once per process (fetching is
// costly; the fetched objects are immutable and shared), and the one way a failure of the
// library itself is reported. Callable from any thread.
#pragma once

struct evp_md_st;   // OpenSSL's EVP_MD
struct evp_mac_st;  // OpenSSL's EVP_MAC

namespace vamu::crypto {

const evp_md_st* Sha1Algorithm();
const evp_md_st* Md5Algorithm();
evp_mac_st* HmacAlgorithm();

// OpenSSL fails only when the library is unusable (no provider, no memory): logs at panic
// level with OpenSSL's reason, which throws.
[[noreturn]] void Failure(const char* what);

}  // namespace vamu::crypto
