// Process-wide defaults of the platform's client library: the default resource-service host
// (the scheduler's last fallback) and the library's user agent (SetUser), which it writes into
// the RPC client's user agent at start-up.
//
// Startup runs once at start-up, before other threads; SetUser and RS_HOST may then be used
// from any thread (the user agent is replaced as one value).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vamu::conf {

// "http://" and the default resource-service host name set at build time.
const std::string& RS_HOST();

// The version of this client library, "6.0.6".
inline constexpr std::string_view version = "6.0.6";

// "TovixGo/<libVersion> (<os>; <arch>; <user>) <toolchain>": the user agent of the platform's
// client libraries.
std::string ClientUserAgent(std::string_view libVersion, std::string_view user);

// Sets the RPC client's user agent to ClientUserAgent(version, user) when user holds only
// ASCII letters, digits, "_", "." and "-" (or is empty); otherwise fails with "invalid user
// format" and changes nothing.
base::Error SetUser(std::string_view user);

// The start-up step of this package: SetUser("").
void Startup();

}  // namespace vamu::conf
