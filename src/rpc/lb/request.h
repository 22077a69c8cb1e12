// The request of the load-balanced client: an HTTP request plus the body kind that decides
// whether it can be retried. Body is random-access and read from offset 0 at every attempt
// (the call may go to several hosts); OnceBody is sequential, sent once and never retried.
// The caller keeps ownership of either: attempts never close them. Alter, when set, runs
// before each attempt and may change the attempt's request.
//
// A Request belongs to one call at a time; its bodies are read by one attempt at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/io.h"

namespace vamu::lb {

using base::Context;
using base::Error;
using base::Result;

// Arguments: the call context, the attempt number from 0, the attempt's request, the previous
// attempt's status (0 at first) and error (none at first). An error ends the call with it.
using AlterFunc = std::function<Error(const Context& ctx, int attempt, base::http::Request& req, int prevCode,
                                      const Error& prevErr)>;

struct Request {
  // Method, URL (a path such as "/acquire", or a full URL whose host becomes the Host header),
  // headers and the length of the body (req.contentLength; -1: unknown). req.ctx is the
  // request's own context: when it ends, the call stops at the next attempt.
  base::http::Request req;
  std::shared_ptr<base::ReaderAt> Body;
  std::shared_ptr<base::Reader> OnceBody;
  AlterFunc Alter;

  // A copy carrying ctx.
  Request WithContext(const Context& ctx) const;
  Request& WithRequestAlter(AlterFunc alter) {
    Alter = std::move(alter);
    return *this;
  }
};

// A request with a replayable body (or none); its length is the caller's to set in
// req.contentLength (unset, with a body: unknown).
Result<Request> NewRequestWithContext(const Context& ctx, std::string_view method, std::string_view url,
                                      std::shared_ptr<base::ReaderAt> body);
Result<Request> NewRequest(std::string_view method, std::string_view url, std::shared_ptr<base::ReaderAt> body);
// A request with a body sent once: the length is known for an in-memory reader (bytes::Reader),
// unknown otherwise until the caller sets it.
Result<Request> NewReaderRequestWithContext(const Context& ctx, std::string_view method, std::string_view url,
                                            std::shared_ptr<base::Reader> body);

// A random-access body over bytes held in memory.
std::shared_ptr<base::ReaderAt> NewBytesBody(std::string data);

}  // namespace vamu::lb
