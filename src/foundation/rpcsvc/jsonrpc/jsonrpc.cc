/*
 * Builds the JSON route factory once, on first use, and hands out the same instance afterwards.
 */
#include "foundation/rpcsvc/jsonrpc/jsonrpc.h"

#include "foundation/rpcsvc/rpcutil/handler.h"

namespace vamu::jsonrpc {

const hfac::HandlerFactory& Factory() {
  static const hfac::HandlerFactory f = [] {
    rpcutil::HandlerCreator rpc;
    rpc.ParseReq = rpcutil::parseJsonReq;
    rpc.ReqMayNotPtr = true;
    // The lambda captures rpc by copy, so its settings must be complete before this point.
    return hfac::HandlerFactory{
        {"Rpc", [rpc](const std::shared_ptr<void>& rcvr, const rpcsvc::Method& m) { return rpc.New(rcvr, m); }},
        {"Do", hfac::NewHandler},
    };
  }();
  return f;
}

}  // namespace vamu::jsonrpc
