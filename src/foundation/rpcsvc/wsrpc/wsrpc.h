// The factory of form and command routes: "Wsp" (POST only, form values of the body), "Cmdp"
// (POST only, path arguments), "Ws" (form values of query and body), "Cmd" (path arguments), and
// the plain "Do" handlers. Request records are taken by reference. Read-only after start-up.
#pragma once

#include "foundation/rpcsvc/hfac/hfac.h"

namespace vamu::wsrpc {

const hfac::HandlerFactory& Factory();

}  // namespace vamu::wsrpc
