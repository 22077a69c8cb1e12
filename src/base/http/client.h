// The HTTP client: a transport plus an overall time-out and redirect handling.
//
// Do sends a request through the transport and follows redirects (301, 302, 303 turn into a GET
// without body; 307, 308 keep method and body when the body can be made again), up to 10 by
// default. Redirects go to http and https URLs only; credentials and cookies are dropped when
// a redirect leaves the original host. The time-out covers the whole exchange, reading of the
// reply body included. Failures come back as UrlError values ("Get \"http://host/path\":
// cause"); the URL in them has its password and query left out (they may hold secrets).
//
// Thread safety: a Client may be used from many threads at once once set up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/transport.h"

namespace vamu::base::http {

// Returned by a redirect check: stop and hand the redirect reply itself to the caller.
const Error& ErrUseLastResponse();

struct Client {
  // Null: DefaultTransport().
  std::shared_ptr<Transport> transport;
  // Limit on a whole exchange, body included; 0: none.
  std::chrono::milliseconds timeout{0};
  // Asked before each redirect with the next request and the number of redirects so far
  // (counting this one). Null: follow up to 10. ErrUseLastResponse() stops without an error.
  std::function<Error(const Request& next, int redirects)> checkRedirect;

  Result<std::unique_ptr<Response>> Do(const Context& ctx, Request& req) const;
  Result<std::unique_ptr<Response>> Get(const Context& ctx, std::string_view url) const;
  // Closes the idle connections of the transport.
  void CloseIdleConnections() const;
};

// The URL as error texts show it: no password, no query.
std::string UrlForError(const url::Url& u);

}  // namespace vamu::base::http
