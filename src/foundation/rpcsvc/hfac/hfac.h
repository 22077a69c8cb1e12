// Handler factories: which handler maker serves an operation, chosen by the leading word of its
// name ("Rpc", "Ws", "Do", ...), and the plain "Do" handler, which hands the operation the
// response writer and the request and does nothing else:
//
//   void DoStatus(base::http::ResponseWriter& w, base::http::Request* req);
//
// Factories are values, filled at start-up and read-only afterwards; the handlers they make are
// shared by every request and safe to call from many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/handler.h"
#include "foundation/rpcsvc/method.h"

namespace vamu::hfac {

using HandlerPtr = std::shared_ptr<base::http::Handler>;
// Makes the handler of one operation of the service object rcvr, or fails (and logs why at debug
// level).
using CreatorFunc = std::function<base::Result<HandlerPtr>(const std::shared_ptr<void>& rcvr, const rpcsvc::Method& method)>;

struct HandlerCreator {
  std::string Prefix;
  CreatorFunc Creator;
};

// "invalid method name prefix".
const base::Error& ErrMethodPrefix();

struct Created {
  std::string prefix;
  HandlerPtr handler;
  base::Error err;
};

class HandlerFactory : public std::vector<HandlerCreator> {
 public:
  using std::vector<HandlerCreator>::vector;
  // The handler for one operation: the first entry whose prefix is the name's prefix makes it.
  Created Create(const std::shared_ptr<void>& rcvr, const rpcsvc::Method& method) const;
  // This list, less its last entry when that is "Do", followed by r2's entries.
  HandlerFactory Union(const HandlerFactory& r2) const;
};

// The plain handler maker: exactly the object, a ResponseWriter& and a Request*, no results.
base::Result<HandlerPtr> NewHandler(const std::shared_ptr<void>& rcvr, const rpcsvc::Method& method);

// One entry: "Do" with NewHandler.
const HandlerFactory& Factory();

}  // namespace vamu::hfac
