/*
 * Makes the client's error values and tells a server's own answer from a failure of the exchange
 * by the interfaces an error implements.
 */
#include "rpc/rpc/errors.h"

#include "base/http/header.h"

namespace vamu::rpc {

bool IsRespError(const Error& err) {
  // A null err gives false, and so does an httpError, which has a status but no detail.
  return dynamic_cast<const base::ErrorDetailer*>(err.get()) != nullptr &&
         dynamic_cast<const base::HttpCoder*>(err.get()) != nullptr;
}

std::string ErrorInfo::text() const {
  // A 404 without a decoded message reads "Not Found".
  if (!Err.empty()) return Err;
  return std::string(base::http::StatusText(Code));
}

std::string ErrorInfo::ErrorDetail() const { return base::json::Encode(*this); }

ErrorInfoPtr NewError(int code, std::string message) {
  auto e = std::make_shared<ErrorInfo>();
  e->Err = std::move(message);
  e->Code = code;
  return e;
}

Error NewHttpError(int code, Error err) { return std::make_shared<httpError>(std::move(err), code); }

const Error& ErrInvalidRequestURL() {
  static const Error e = base::NewError("invalid request url");
  return e;
}

}  // namespace vamu::rpc
