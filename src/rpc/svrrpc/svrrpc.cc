/*
 * Holds three function-local statics, each built on first use; Init calls their accessors so that
 * this happens at start-up.
 */
#include "rpc/svrrpc/svrrpc.h"

namespace vamu::svrrpc {

const base::Error& errNoOverlap() {
  static const base::Error e = base::NewError("invalid range: failed to overlap");
  return e;
}

ServeMux& DefaultServeMux() {
  static ServeMux m;
  return m;
}

const Client& DefaultClient() {
  static const Client c{&rpc::DefaultCtxClient()};
  return c;
}

void Init() {
  errNoOverlap();
  DefaultServeMux();
  DefaultClient();
}

}  // namespace vamu::svrrpc
