// Probes that find capabilities behind wrappers: the close notification of the client
// connection behind a response writer, and the request-cancelling operation of an HTTP
// transport or of a transport it wraps. Stateless; safe from any thread for objects that are.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/transport.h"

namespace vamu::httputil {

// The context that ends when the client's connection closes: the writer's own, else that of
// the writers it wraps, level by level (ResponseWriter::Unwrap). None when no level offers one.
std::optional<base::Context> GetCloseNotifier(base::http::ResponseWriter& w);

// A transport that can cancel a request in flight.
class RequestCanceler {
 public:
  virtual ~RequestCanceler() = default;
  virtual void CancelRequest(base::http::Request& req) = 0;
};

// A transport that wraps another one.
class TransportWrapper {
 public:
  virtual ~TransportWrapper() = default;
  virtual base::http::Transport* WrappedTransport() = 0;
};

// The first transport, from tp inward through the transports it wraps, that is a
// RequestCanceler; null when there is none.
RequestCanceler* GetRequestCanceler(base::http::Transport* tp);

}  // namespace vamu::httputil
