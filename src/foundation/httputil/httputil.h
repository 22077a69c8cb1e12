// Error values that state their own HTTP status (ErrorInfo: message, status, error code), the
// status operations built on the status map, and the shared status errors. Values are immutable
// and may be shared between threads; subsystems declare their failures as such values once.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace vamu::httputil {

class ErrorInfo : public base::ErrorObject, public base::HttpCoder, public base::ErrorCoder {
 public:
  ErrorInfo(std::string err, int code, std::string errCode = "")
      : Err(std::move(err)), Code(code), ErrCode(std::move(errCode)) {}
  std::string text() const override { return Err; }
  int HttpCode() const override { return Code; }
  std::string ErrorCode() const override { return ErrCode; }
  // A new value with the same status and code and another message.
  std::shared_ptr<const ErrorInfo> WithMsg(std::string err) const {
    return std::make_shared<const ErrorInfo>(std::move(err), Code, ErrCode);
  }

  const std::string Err;
  const int Code;
  const std::string ErrCode;
};
using ErrorInfoPtr = std::shared_ptr<const ErrorInfo>;

inline ErrorInfoPtr NewError(int code, std::string err) {
  return std::make_shared<const ErrorInfo>(std::move(err), code);
}
inline ErrorInfoPtr NewErrorCode(int code, std::string errCode, std::string err) {
  return std::make_shared<const ErrorInfo>(std::move(err), code, std::move(errCode));
}

int DetectCode(const base::Error& err);
std::pair<int, std::string> DetectError(const base::Error& err);
// The error code of the first error of the chain that has one, else empty.
std::string DetectErrorCode(const base::Error& err);

constexpr int StatusGracefulQuit = 570;
constexpr int StatusOverload = 571;
constexpr int StatusAbnormal = 572;
constexpr int StatusOutOfQuota = 573;

const ErrorInfoPtr& ErrGracefulQuit();
const ErrorInfoPtr& ErrOverload();
const ErrorInfoPtr& ErrOutOfConcurrentQuota();
const ErrorInfoPtr& ErrOutOfRequestQuota();
const ErrorInfoPtr& ErrOutOfFlowQuota();
const base::Error& ErrReusePortNotSupport();

}  // namespace vamu::httputil
