// The replies of the system's HTTP services: JSON success replies, replies that carry only a
// status, and error replies made from any error through the status map. Every error reply
// carries "X-Reqid" (the request logger's id, else a new one) and writes one warn line with the
// error's whole chain of causes under that id, so the log explains what the client received.
//
// A service operation may ask for the alternative error body (the shape of the S3 API's error
// replies) by setting the response header "x-tmp-reply-protocol" before it fails: exactly
// "application/xml" gives XML, any other value JSON; the header itself is not sent.
//
// Failures to write (the client has gone) are not reported. The operations keep no state; each
// works on the one response writer of its request, on that request's thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/json.h"
#include "base/source_location.h"

namespace vamu::httputil {

// The JSON body of an error reply.
struct ErrorRet {
  std::string Error;
  std::string ErrorCode;
};
inline auto JsonFields(const ErrorRet*) {
  using namespace base::json;
  return std::make_tuple(F("error", &ErrorRet::Error), F("error_code", &ErrorRet::ErrorCode, kOmitEmpty));
}

// The alternative error body; its XML root element is "Error".
struct S3ErrorResponse {
  std::string ErrorCode;  // "ErrorOccurred" when the error has no code
  std::string Message;
  std::string RequestId;
};
inline auto JsonFields(const S3ErrorResponse*) {
  using namespace base::json;
  return std::make_tuple(F("code", &S3ErrorResponse::ErrorCode), F("message", &S3ErrorResponse::Message),
                         F("requestId", &S3ErrorResponse::RequestId));
}
// <Error><Code>..</Code><Message>..</Message><RequestId>..</RequestId></Error>, no declaration.
std::string EncodeXml(const S3ErrorResponse& r);

// The response header that selects the alternative error body.
inline constexpr std::string_view ReplyProtocolHeader = "x-tmp-reply-protocol";

// Writes body with status code, "Content-Length" and "Content-Type" application/json.
void ReplyJsonBody(base::http::ResponseWriter& w, int code, std::string_view body);

// The error reply of any error: status and message by the status map, the error code found
// along the chain, the whole chain in the warn line (logged at the caller's position).
void Error(base::http::ResponseWriter& w, const base::Error& err,
           base::SourceLocation loc = base::SourceLocation::current());

// An error reply with a given status and message and no error code; the message is also the
// logged detail.
void ReplyErr(base::http::ResponseWriter& w, int code, std::string_view err,
              base::SourceLocation loc = base::SourceLocation::current());

// A reply that carries only a status: 416 with an empty body; 400 and above as ReplyErr with
// the reason phrase (or "E" and the status when it has none); 204 and 304 alone; any other
// status with the body "{}".
void ReplyWithCode(base::http::ResponseWriter& w, int code,
                   base::SourceLocation loc = base::SourceLocation::current());

// data as JSON with status code. A value that cannot be encoded is answered by the error
// reply of the encoding failure.
template <class T>
void Reply(base::http::ResponseWriter& w, int code, const T& data,
           base::SourceLocation loc = base::SourceLocation::current()) {
  base::Result<std::string> body;
  try {
    body = base::json::Marshal(data);
  } catch (const std::exception& e) {
    return Error(w, base::NewError(std::string("json: ") + e.what()), loc);
  }
  if (body.err) return Error(w, body.err, loc);
  ReplyJsonBody(w, code, body.value);
}
// No value: the body null.
inline void Reply(base::http::ResponseWriter& w, int code, std::nullptr_t) { ReplyJsonBody(w, code, "null"); }

// The error reply with its parts given (contentType empty: application/json).
void ReplyError(base::http::ResponseWriter& w, int code, std::string_view errorCode, std::string_view message,
                std::string_view detail, std::string_view contentType, const base::SourceLocation& loc);

}  // namespace vamu::httputil
