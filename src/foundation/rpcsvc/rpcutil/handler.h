// Handler creation and calls: turns one operation of a service object into an HTTP handler.
// New checks the operation's parameters and results once, at registration (logging why it
// refuses one at debug level); the handler then builds the arguments for each request (a
// context holding a request logger, the request record read from the body, form or path, an
// environment with the writer and the request), calls the operation and writes its result or
// error through a Replier.
//
// Handlers are read-only after New and serve any number of requests at once, each on its own
// thread. A context-taking call's context ends when the client closes its connection (logged at
// info level, "connection was closed by peer:"), not when the call returns.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "foundation/httputil/httputil.h"
#include "foundation/rpcsvc/method.h"
#include "foundation/rpcsvc/rpcutil/env.h"

namespace vamu::rpcutil {

// Fills the request value v (of type t) from the HTTP request.
using ParseReqFunc = std::function<base::Error(void* v, const rpcsvc::Type& t, base::http::Request& req)>;

class Replier {
 public:
  virtual ~Replier() = default;
  virtual void Reply(base::http::ResponseWriter& w, int code, const rpcsvc::Value& data) = 0;
  virtual void ReplyWithCode(base::http::ResponseWriter& w, int code) = 0;
  virtual void Error(base::http::ResponseWriter& w, const base::Error& err) = 0;
};
// The replies of httputil: data as JSON, "{}" for a status alone, the error reply of an error.
Replier& defaultRepl();

// 405 "Request method must be POST".
const httputil::ErrorInfoPtr& errMustPOST();

// Applied to every error result before it is replied, when set; set at start-up only.
extern std::function<base::Error(base::Error)> HandleErr;

// Request parsers: one JSON value of the body (nothing for a content length of 0); the path
// segments by the "flag" tags.
base::Error parseJsonReq(void* v, const rpcsvc::Type& t, base::http::Request& req);
base::Error parseCmdReq(void* v, const rpcsvc::Type& t, base::http::Request& req);
// The form values by the "json" tags: of the body alone (postOnly) or of body and query.
ParseReqFunc parseFormReq(bool postOnly);

// A JSON request body larger than this fails the call with 400.
inline constexpr int64_t kMaxJsonBody = 64 << 20;

struct HandlerCreator {
  ParseReqFunc ParseReq;
  std::function<ParseReqFunc(const rpcsvc::Type* reqType)> SelParseReq;
  std::shared_ptr<Replier> Repl;  // null: defaultRepl
  bool ReqMayNotPtr = false;
  bool PostOnly = false;

  base::Result<std::shared_ptr<base::http::Handler>> New(const std::shared_ptr<void>& rcvr,
                                                         const rpcsvc::Method& method) const;
};

// The handler New makes; its fields are what registration worked out.
class handler : public base::http::Handler {
 public:
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) override;

  std::shared_ptr<void> rcvr;
  rpcsvc::Method method;
  const rpcsvc::Type* reqType = nullptr;
  const rpcsvc::Type* envType = nullptr;
  ParseReqFunc parseReq;
  std::shared_ptr<Replier> repl;
  int16_t hasEnv = 0;   // 0 none, 1 Env, 2 ItfEnv*, 3 env-shaped value, 131 env-shaped pointer
  int8_t hasRet = -1;   // results minus one
  int8_t hasCtx = 0;
  int16_t reqNotPtr = 0;
  int16_t postOnly = 0;
};

}  // namespace vamu::rpcutil
