#include "foundation/rpcsvc/wsrpc/wsrpc.h"

#include "foundation/rpcsvc/rpcutil/handler.h"

namespace vamu::wsrpc {

namespace {

hfac::HandlerCreator Entry(std::string prefix, rpcutil::HandlerCreator c) {
  return {std::move(prefix),
          [c = std::move(c)](const std::shared_ptr<void>& rcvr, const rpcsvc::Method& m) { return c.New(rcvr, m); }};
}

}  // namespace

const hfac::HandlerFactory& Factory() {
  static const hfac::HandlerFactory f{
      Entry("Wsp", {.ParseReq = rpcutil::parseFormReq(true), .PostOnly = true}),
      Entry("Cmdp", {.ParseReq = rpcutil::parseCmdReq, .PostOnly = true}),
      Entry("Ws", {.ParseReq = rpcutil::parseFormReq(false)}),
      Entry("Cmd", {.ParseReq = rpcutil::parseCmdReq}),
      {"Do", hfac::NewHandler},
  };
  return f;
}

}  // namespace vamu::wsrpc
