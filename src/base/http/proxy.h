// Choice of the proxy for a request, by our own rules rather than the HTTP library's.
//
// ProxyConfig holds the usual variables: HTTP_PROXY for http requests, HTTPS_PROXY for https
// requests (each read upper case first, then lower case), and NO_PROXY, a comma-separated list of
// host names, domains (".example.com" matches below it, "example.com" itself and below), IP
// addresses, CIDR ranges, each optionally with ":port", or "*" for every host. Requests to
// "localhost" and loopback addresses never go through a proxy. A proxy value without a scheme
// means "http://". When the process runs as a CGI script (REQUEST_METHOD set), HTTP_PROXY is
// ignored, since a client can set it through a request header.
//
// All functions are safe from any thread; the environment is read once per process by
// ProxyFromEnvironment.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/url/url.h"

namespace vamu::base::http {

struct Request;

// The proxy URL for a request ("scheme://[user:password@]host:port"), or empty for a direct
// connection. An error fails the request.
using ProxyFunc = std::function<Result<std::string>(const Context& ctx, const Request& req)>;

struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  bool cgi = false;

  // Reads the variables now.
  static ProxyConfig FromEnvironment();
  // The proxy for a target URL, or empty.
  Result<std::string> ProxyFor(const url::Url& target) const;
};

// The proxy by the environment as it was when first asked.
Result<std::string> ProxyFromEnvironment(const Context& ctx, const Request& req);

}  // namespace vamu::base::http
