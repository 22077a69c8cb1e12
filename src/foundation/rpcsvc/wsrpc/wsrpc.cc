/*
 * Builds the factory that picks a request parser and method rule by name prefix: form values or
 * path segments, POST only or not, with "Do" left to hfac.
 */
#include "foundation/rpcsvc/wsrpc/wsrpc.h"

#include "foundation/rpcsvc/rpcutil/handler.h"

namespace vamu::wsrpc {

namespace {

hfac::HandlerCreator Entry(std::string prefix, rpcutil::ParseReqFunc parse, bool postOnly) {
  // Repl stays null and ReqMayNotPtr false, so replies are the default ones and request records
  // must be pointers.
  rpcutil::HandlerCreator c;
  c.ParseReq = std::move(parse);
  c.PostOnly = postOnly;
  return {std::move(prefix),
          [c = std::move(c)](const std::shared_ptr<void>& rcvr, const rpcsvc::Method& m) { return c.New(rcvr, m); }};
}

}  // namespace

const hfac::HandlerFactory& Factory() {
  static const hfac::HandlerFactory f{
      Entry("Wsp", rpcutil::parseFormReq(true), true),
      Entry("Cmdp", rpcutil::parseCmdReq, true),
      Entry("Ws", rpcutil::parseFormReq(false), false),
      Entry("Cmd", rpcutil::parseCmdReq, false),
      {"Do", hfac::NewHandler},
  };
  return f;
}

}  // namespace vamu::wsrpc
