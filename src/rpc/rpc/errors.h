// Error values of the RPC client: the error made from a server's error reply (ErrorInfo, a
// RespError), the status-carrying wrapper of transport and context failures (httpError, made
// only with 499 for a cancelled call), and the error of a malformed "-H" request URL.
//
// All values are immutable once made and may be shared between threads freely.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vamu::rpc {

using base::Error;

// An error that is the server's own answer: it has a detailed text and a status. The retry and
// break rules of the load-balanced client tell failures of the exchange from replies by it.
class RespError : public base::ErrorDetailer, public base::HttpCoder {};

// True when err itself (not an error along its chain) offers both a detailed text and a status,
// as a server's reply error does.
bool IsRespError(const Error& err);

// The error of a server's error reply.
struct ErrorInfo : public base::ErrorObject, public RespError, public base::ErrorCoder {
  std::string Err;                   // the server's message
  std::string Reqid;                 // the reply's "X-Reqid"
  std::vector<std::string> Details;  // every "X-Log" value of the reply, in order
  int Code = 0;                      // the HTTP status
  std::string ErrCode;               // the server's error code

  // Err, or when it is empty the standard reason phrase of Code (empty for a status without
  // one).
  std::string text() const override;
  // The whole value as JSON with the keys "error", "reqid", "details", "code" and "error_code"
  // (the last left out when empty).
  std::string ErrorDetail() const override;
  int HttpCode() const override { return Code; }
  std::string ErrorCode() const override { return ErrCode; }
};
using ErrorInfoPtr = std::shared_ptr<const ErrorInfo>;

inline auto JsonFields(const ErrorInfo*) {
  using namespace base::json;
  return std::make_tuple(F("error", &ErrorInfo::Err), F("reqid", &ErrorInfo::Reqid),
                         F("details", &ErrorInfo::Details), F("code", &ErrorInfo::Code),
                         F("error_code", &ErrorInfo::ErrCode, kOmitEmpty));
}

// An ErrorInfo with the given status and message.
ErrorInfoPtr NewError(int code, std::string message);

// A transport or context failure with a status: the text of the wrapped error unchanged, the
// wrapped error as the next link of the chain (so a test for cancellation along the chain finds
// the context's own error). It has no detailed text, so it is not a RespError.
class httpError : public base::ErrorObject, public base::HttpCoder {
 public:
  httpError(Error err, int code) : err_(std::move(err)), code_(code) {}
  std::string text() const override { return base::ErrText(err_); }
  Error unwrap() const override { return err_; }
  int HttpCode() const override { return code_; }

 private:
  Error err_;
  int code_;
};

Error NewHttpError(int code, Error err);

// "invalid request url": a "-H" request URL without a blank between the host and the URL.
const Error& ErrInvalidRequestURL();

}  // namespace vamu::rpc
