// Routes from operation names: Register walks a service object's operations in name order, asks
// a handler factory for each one's handler (the leading word of the name, such as "Rpc" or "Ws",
// picks the factory entry) and installs it under the pattern made from the rest of the name:
// RpcReport serves "/report", DoFooBar "/foo/bar", DoFoo_bar "/foo-bar", DoFoo_ "/foo/" (the
// whole tree below it). An operation without a known prefix, or one whose shape its creator
// refuses, is skipped; each installed route logs "Install <pattern> => <name>" at debug level.
//
// Register runs at start-up, before serving; the router is read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/router.h"
#include "foundation/rpcsvc/hfac/hfac.h"
#include "foundation/rpcsvc/method.h"

namespace vamu::webroute {


struct Router {
  hfac::HandlerFactory Factory;  // empty: the factory of hfac
  std::string PatternPrefix;     // put in front of every pattern
  bool TrimVersionPrefix = false;
  std::shared_ptr<base::http::ServeMux> Mux;  // null: the process-wide default router, then stored here
  char Style = 0;                // what "_" in a name becomes; 0 means '-'

  // Installs the routes of rcvr and returns the router used. A pattern the router already holds
  // stops the registration with the router's error ("http: multiple registrations for /x").
  base::Result<std::shared_ptr<base::http::ServeMux>> Register(const rpcsvc::Service& rcvr);
};

// The leading word of an operation name: a capital letter and the small letters after it, which
// must be followed by something else ("Run" and "run" have none).
std::pair<std::string, bool> prefixOf(std::string_view name);
// The pattern of a name without its prefix: a capital letter becomes "/" and its small form
// (kept as it is when sep is '/'), "_" becomes sep, and a trailing sep becomes "/".
std::string patternOf(std::string_view method, char sep);

// Removes a leading version segment ("/v1/a" -> "/a", "/v2" -> "/") before the wrapped handler
// sees the request.
class trimVersionPrefixHandler : public base::http::Handler {
 public:
  explicit trimVersionPrefixHandler(std::shared_ptr<base::http::Handler> h) : handler(std::move(h)) {}
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) override;
  std::shared_ptr<base::http::Handler> handler;
};

}  // namespace vamu::webroute
