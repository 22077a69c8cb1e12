// One host group of the load-balanced client at work: its settings, the plain RPC client that
// sends each attempt, and its host list. DoWithHostRet is the attempt loop of one call.
//
// Thread safety: a Simple serves many calls at once; each call's retry draw is its own.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/http/client.h"
#include "rpc/lb/client.h"
#include "rpc/lb/config.h"
#include "rpc/lb/selector.h"
#include "rpc/rpc/ctx_client.h"

namespace vamu::lb {

class Simple {
 public:
  // The outcome of a call: the host that gave it ("" when no attempt was made), the reply
  // (unread), its status (0 without one) and the error.
  struct Outcome {
    std::string host;
    ResponsePtr resp;
    int code = 0;
    Error err;
  };

  // Writes the defaults into cfg and builds the group. A host that is not a URL, a proxy list
  // that the transport cfg names cannot use, or a failed first resolution is an error.
  static Result<std::shared_ptr<Simple>> New(Config& cfg, TransportPtr transport);

  Outcome DoWithHostRet(const Context& ctx, Request& req) const;

  Config cfg;
  std::shared_ptr<base::http::Client> http;
  rpc::CtxClient client;
  std::shared_ptr<Selector> sel;
};

// True when the call context or the request's own context has ended.
bool IsCancelled(const Context& ctx, const Request& req);

}  // namespace vamu::lb
