/*
 * Reads status, message and error code out of an error, and defines the shared status errors, each
 * built on the first call of its function.
 */
#include "foundation/httputil/httputil.h"

#include "foundation/errors/errors.h"

namespace vamu::httputil {

int DetectCode(const base::Error& err) { return errors::HttpCodeOf(err).first; }
std::pair<int, std::string> DetectError(const base::Error& err) { return errors::HttpCodeOf(err); }
std::string DetectErrorCode(const base::Error& err) {
  if (auto* c = base::As<base::ErrorCoder>(err)) return c->ErrorCode();
  return "";
}

// A static inside a function is built once, at first use, even when several threads call at the
// same time, so a static initialiser in another source file can already use the value.
#define VAMU_STATUS_ERROR(name, code, msg)      \
  const ErrorInfoPtr& name() {                  \
    static const ErrorInfoPtr e = NewError(code, msg); \
    return e;                                   \
  }
VAMU_STATUS_ERROR(ErrGracefulQuit, StatusGracefulQuit, "graceful quit")
VAMU_STATUS_ERROR(ErrOverload, StatusOverload, "overload")
VAMU_STATUS_ERROR(ErrOutOfConcurrentQuota, StatusOutOfQuota, "out of concurrent quota")
VAMU_STATUS_ERROR(ErrOutOfRequestQuota, StatusOutOfQuota, "out of request quota")
VAMU_STATUS_ERROR(ErrOutOfFlowQuota, StatusOutOfQuota, "out of flow quota")
#undef VAMU_STATUS_ERROR

const base::Error& ErrReusePortNotSupport() {
  static const base::Error e = base::NewError("SO_REUSEPORT is not supported");
  return e;
}

}  // namespace vamu::httputil
