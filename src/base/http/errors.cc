/*
 * Words the errors of network operations and looks through error chains, from the outermost link
 * down through unwrap() until null. The fixed errors are function-local statics, built on first
 * use, so each function keeps returning the same object.
 */
#include "base/http/errors.h"

namespace vamu::base::http {

// An empty part drops out with its space: "read" with neither net nor addr gives "read: " and the
// cause.
std::string NetError::text() const {
  std::string s = op_;
  if (!net_.empty()) s += " " + net_;
  if (!addr_.empty()) s += " " + addr_;
  return s + ": " + ErrText(cause_);
}

bool NetError::Timeout() const {
  if (timeout_) return true;
  auto* t = As<Timeouter>(cause_);
  return t && t->Timeout();
}

// A link that answers false does not end the search; a null err yields false.
bool IsTimeout(const Error& err) {
  for (Error e = err; e; e = e->unwrap()) {
    if (auto* t = dynamic_cast<const Timeouter*>(e.get()); t && t->Timeout()) return true;
  }
  return false;
}

bool IsDialError(const Error& err) {
  for (Error e = err; e; e = e->unwrap()) {
    if (auto* n = dynamic_cast<const NetError*>(e.get()); n && n->op() == "dial") return true;
  }
  return false;
}

namespace {
Error Make(const char* text) { return std::make_shared<PlainError>(text); }
}  // namespace

// Built as a TimeoutError, so IsTimeout recognises it.
const Error& ErrIOTimeout() {
  static const Error e = std::make_shared<TimeoutError>("i/o timeout");
  return e;
}
const Error& ErrBodyTooLarge() {
  static const Error e = Make("http: request body too large");
  return e;
}
const Error& ErrBodyReadAfterClose() {
  static const Error e = Make("http: read on closed body");
  return e;
}
const Error& ErrServerClosedIdle() {
  static const Error e = Make("http: server closed the connection before replying");
  return e;
}
const Error& ErrServerClosed() {
  static const Error e = Make("http: Server closed");
  return e;
}

}  // namespace vamu::base::http
