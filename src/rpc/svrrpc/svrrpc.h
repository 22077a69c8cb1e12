// The server side of the RPC package: a multiplexer from path to handler, the response writer
// and request records its handlers take, and the package values set at start-up (the range
// error, the default multiplexer with no handlers, the default client). Nothing in the program
// registers a handler here; the values are read-only after start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "rpc/rpc/ctx_client.h"

namespace vamu::svrrpc {

struct ResponseWriter {
  base::http::ResponseWriter* w = nullptr;
  int MultiRangeGetConcurrent = 0;
  int64_t MultiRangeGetConcurrentThreshold = 0;
  int64_t MultiRangeMergeAllowedInterval = 0;
};

struct Request {
  base::http::Request* req = nullptr;
  std::vector<std::string> Query;
};

struct ServeMux {
  std::map<std::string, std::function<void(ResponseWriter&, Request&)>> handlers;
};

struct Client {
  const rpc::CtxClient* client = nullptr;
};

const base::Error& errNoOverlap();  // "invalid range: failed to overlap"
ServeMux& DefaultServeMux();
const Client& DefaultClient();

// Sets the three values; runs once at start-up.
void Init();

}  // namespace vamu::svrrpc
