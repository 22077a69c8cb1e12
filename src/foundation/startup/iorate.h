// Start-up values of the rate-limit packages: the concurrency limit error, the default remote
// quota settings and the digest of the token-bucket server-side script (logged once at start).
// Built once by Init on the start-up thread; read-only after.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vamu::iorate {

namespace concurrent {
const base::Error& ErrLimit();  // "limit exceeded"
}

// Quota switch and period keys -> value bytes.
const std::map<std::string, std::string>& defaultRemoteConfMap();

namespace bucket {
// The token-bucket script: KEYS[1] the bucket; ARGV now, count, maximum wait, fill interval (all
// in microseconds), quantum, capacity. Returns 0 (taken), -1 (wait too long) or the wait.
std::string_view tokenBucketLua();
// SHA-1 of the script as 40 lower-case hex digits.
const std::string& tokenBucketLuaSha();
}  // namespace bucket

// Computes the values and writes the info line with the script's digest.
void Init();

}  // namespace vamu::iorate
