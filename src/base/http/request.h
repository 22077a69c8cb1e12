// HTTP request and response records, shared by the client and the server.
//
// A client builds a Request (method, URL with its raw path and query, headers, an optional body
// with its length) and gets a Response whose body it reads pull-style and closes. A server hands
// its handlers a Request whose body streams from the connection and whose context ends when the
// client goes away.
//
// Records are values owned by one thread at a time. A body is read by one thread at a time; a
// Response body may be handed to another thread to read and close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/io.h"
#include "base/url/url.h"

namespace vamu::base::http {

// Makes a fresh copy of a request body from its start (a replayable body).
using BodyFactory = std::function<Result<std::shared_ptr<ReadCloser>>()>;

struct Request {
  std::string method = "GET";
  url::Url url;
  std::string proto = "HTTP/1.1";
  Header header;
  // The body, or null for none. A transport reads it once and closes it, on errors too.
  std::shared_ptr<ReadCloser> body;
  // When set, a fresh copy of the body: the request can be sent again (after a reused
  // connection turned out dead, or to follow a redirect that keeps the body).
  BodyFactory getBody;
  // Body length in bytes; -1 when unknown (sent chunked). With no body it is 0.
  int64_t contentLength = 0;
  // The Host to send; empty means the URL's host.
  std::string host;
  // Asks for the connection to be closed after this exchange.
  bool close = false;

  // Server side only.
  Context ctx;             // ends when the client closes its connection or the handler returns
  std::string remoteAddr;  // "ip:port" of the client
  std::string requestURI;  // the request target as the client sent it

  // The context a handler should honour (the server sets it; a client request has the
  // background context).
  const Context& context() const { return ctx; }
};

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"
  Header header;
  // Body length in bytes; -1 when unknown (chunked, read to the end of the connection, or
  // decompressed).
  int64_t contentLength = -1;
  // The body was compressed on the wire and is handed out decompressed.
  bool uncompressed = false;
  // The body; never null in a response from a transport. Reads pull from the connection
  // (nothing is read ahead beyond the transport's buffer); Close releases the connection: back
  // to the idle pool when the body was read to its end, closed otherwise. Destroying the
  // response closes the body.
  std::unique_ptr<ReadCloser> body;
};

// A Reader that also has a no-op Close.
std::shared_ptr<ReadCloser> NopCloser(std::shared_ptr<Reader> r);
// A body over a text held in memory.
std::shared_ptr<ReadCloser> StringBody(std::string data);

// A request with no body. The method must be a token ("" means GET); the URL must parse.
Result<Request> NewRequest(std::string_view method, std::string_view rawUrl);
// A request with a body held in memory: its length is known and it can be sent again.
Result<Request> NewRequest(std::string_view method, std::string_view rawUrl, std::string body);
// A request with a streamed body of the given length (-1: unknown); sent once.
Result<Request> NewRequest(std::string_view method, std::string_view rawUrl,
                           std::shared_ptr<ReadCloser> body, int64_t contentLength);

// Reads and discards up to limit bytes of a response body and closes it (so a connection can
// be reused after a reply that is not wanted).
void DrainAndClose(Response& resp, int64_t limit = 256 * 1024);

}  // namespace vamu::base::http
