// The environment a service operation may take as its last parameter: the response writer and
// the request of the call it serves.
//
//   Env              by value (kind 1) or by pointer (kind 131)
//   any aggregate of exactly a ResponseWriter* and a Request*   by value (3) or by pointer (131)
//   a type derived from ItfEnv, by pointer (kind 2): OpenEnv runs before the operation (it may
//                    replace the writer for the rest of the request) and CloseEnv after it
//
// An environment belongs to the request's thread and is valid until the operation returns.
#pragma once

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"

namespace vamu::rpcutil {

struct Env {
  base::http::ResponseWriter* W = nullptr;
  base::http::Request* Req = nullptr;
};

class ItfEnv {
 public:
  virtual ~ItfEnv() = default;
  virtual void CloseEnv() = 0;
  // rcvr is the service object; *w is the writer of the request, which OpenEnv may replace.
  virtual base::Error OpenEnv(void* rcvr, base::http::ResponseWriter** w, base::http::Request* req) = 0;
};

}  // namespace vamu::rpcutil
