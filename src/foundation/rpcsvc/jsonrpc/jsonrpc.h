// The factory of JSON routes: "Rpc" operations read their request record (a reference or, here,
// a plain value such as a map) from a JSON body; "Do" operations are plain handlers. Read-only
// after start-up.
#pragma once

#include "foundation/rpcsvc/hfac/hfac.h"

namespace vamu::jsonrpc {

// Rpc (rpcutil New with the JSON parser, plain-value requests allowed), then Do.
const hfac::HandlerFactory& Factory();

}  // namespace vamu::jsonrpc
