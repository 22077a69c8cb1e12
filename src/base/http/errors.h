// Errors of the HTTP engines: network operations that failed (dial, read, write), time-outs,
// and the fixed errors of request and response bodies.
//
// IsTimeout and IsDialError look along the whole chain, so wrappers (a URL error around a
// transport error, a proxy error around both) do not hide what happened. Error values are
// immutable and shared freely between threads.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace vamu::base::http {

// Capability of an error that can tell whether it was a time-out.
struct Timeouter {
  virtual ~Timeouter() = default;
  virtual bool Timeout() const = 0;
};

// A network operation that failed: "<op> <net> <addr>: <cause>", for example
// "dial tcp 127.0.0.1:80: connect: connection refused". op is "dial" when no connection could be
// made (nothing of the request was sent), "proxyconnect" when the proxy could not be reached or
// refused the tunnel, "read" or "write" for failures on an open connection.
class NetError : public ErrorObject, public Timeouter {
 public:
  NetError(std::string op, std::string net, std::string addr, Error cause, bool timeout)
      : op_(std::move(op)), net_(std::move(net)), addr_(std::move(addr)), cause_(std::move(cause)),
        timeout_(timeout) {}
  std::string text() const override;
  Error unwrap() const override { return cause_; }
  bool Timeout() const override;
  const std::string& op() const { return op_; }
  const std::string& addr() const { return addr_; }

 private:
  std::string op_, net_, addr_;
  Error cause_;
  bool timeout_;
};

// A time-out with its own text, optionally wrapping what caused it.
class TimeoutError : public ErrorObject, public Timeouter {
 public:
  explicit TimeoutError(std::string text, Error cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  Error unwrap() const override { return cause_; }
  bool Timeout() const override { return true; }

 private:
  std::string text_;
  Error cause_;
};

// True when some error of the chain says it was a time-out.
bool IsTimeout(const Error& err);
// True when the chain holds a failed dial: no connection was made, nothing was sent.
bool IsDialError(const Error& err);

// "i/o timeout": the cause of a network operation that ran out of time.
const Error& ErrIOTimeout();
// "http: request body too large": a request body beyond the server's limit.
const Error& ErrBodyTooLarge();
// "http: read on closed body".
const Error& ErrBodyReadAfterClose();
// "http: server closed the connection before replying".
const Error& ErrServerClosedIdle();
// "http: Server closed": Serve after Shutdown or Close.
const Error& ErrServerClosed();

}  // namespace vamu::base::http
