// Process-wide defaults of the older client library: the default credentials that its signer
// and its bucket-management client fall back to when given none, and its user agent
// (SetAppName), which it writes into the RPC client's user agent at start-up.
//
// ACCESS_KEY and SECRET_KEY are written only at start-up, before other threads run, and only
// read afterwards; nothing in the program sets them, so they stay empty. SetAppName may be
// called from any thread (the user agent is replaced as one value).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vamu::v7conf {

// The version of the older client library, "7.1.0".
inline constexpr std::string_view version = "7.1.0";

// The default credentials; empty unless set at start-up.
extern std::string ACCESS_KEY;
extern std::string SECRET_KEY;

// Sets the RPC client's user agent to the client libraries' text with version "7.1.0" and
// appName when every character of appName is an ASCII letter or digit, "_", "-", "." or a blank
// (or appName is empty); otherwise fails with the invalid-argument system error and changes
// nothing.
base::Error SetAppName(std::string_view appName);

// The start-up step of this package: SetAppName("").
void Startup();

}  // namespace vamu::v7conf
