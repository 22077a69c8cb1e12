// Error values and results, the one error convention of the whole project.
//
// An Error is a shared pointer to an immutable error object; a null Error means success. Every
// error has a text and may wrap one other error (unwrap). Capabilities (an HTTP status, an error
// code, a detailed text, a cause) are further interfaces an error object may implement; they are
// found along the chain with As<T>(). Error objects are immutable once made and may be shared
// between threads freely.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vamu::base {

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string text() const = 0;
  // The next link of the chain, or null.
  virtual std::shared_ptr<const ErrorObject> unwrap() const { return nullptr; }
};

using Error = std::shared_ptr<const ErrorObject>;

// Capabilities an error may offer.
struct HttpCoder {
  virtual ~HttpCoder() = default;
  virtual int HttpCode() const = 0;
};
struct ErrorCoder {
  virtual ~ErrorCoder() = default;
  virtual std::string ErrorCode() const = 0;
};
struct ErrorDetailer {
  virtual ~ErrorDetailer() = default;
  virtual std::string ErrorDetail() const = 0;
};
struct Causer {
  virtual ~Causer() = default;
  virtual Error Cause() const = 0;
};

// A plain error: a text, no capabilities, wraps nothing.
class PlainError : public ErrorObject {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// An error with a text that wraps a cause (the chain goes on to it).
class WrappedError : public ErrorObject {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  Error unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

inline Error NewError(std::string text) { return std::make_shared<PlainError>(std::move(text)); }
// "prefix: cause text", wrapping cause.
inline Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return nullptr;
  return std::make_shared<WrappedError>(std::string(prefix) + ": " + cause->text(), cause);
}

// The text of an error, "<nil>" for none.
inline std::string ErrText(const Error& e) { return e ? e->text() : std::string("<nil>"); }

// The first error of the chain (the error itself first) that is or offers T, or null.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e->unwrap()) {
    if (auto* p = dynamic_cast<const T*>(e.get())) return p;
  }
  return nullptr;
}

// True when target is the error itself or any link of its chain (identity, not text).
inline bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e->unwrap()) {
    if (e == target) return true;
  }
  return false;
}

// A value with an Error. On failure the value is default; `auto [v, err] = f();` works.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool ok() const { return !err; }
};

// Well-known errors shared by the whole process, compared by identity.
const Error& ErrEOF();               // "EOF": end of a stream
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrShortWrite();        // "short write"
const Error& ErrShortBuffer();       // "short buffer"
const Error& ErrClosedPipe();        // "io: read/write on closed pipe"
// "multiple Read calls return no data or error": a source that keeps returning nothing, and no
// error, is given up on instead of being asked for ever.
const Error& ErrNoProgress();
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// A system error number, with the short lower-case texts the system uses ("invalid argument").
class SysError : public ErrorObject {
 public:
  explicit SysError(int errnum) : errnum_(errnum) {}
  std::string text() const override;
  int errnum() const { return errnum_; }

 private:
  int errnum_;
};
// The shared SysError value for an errno (one value per number).
Error Errno(int errnum);
// The text of a system error number.
std::string ErrnoText(int errnum);

// An operation on a path that failed: "op path: cause".
class PathError : public ErrorObject {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string text() const override { return op_ + " " + path_ + ": " + ErrText(cause_); }
  Error unwrap() const override { return cause_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_, path_;
  Error cause_;
};
inline Error PathErr(std::string op, std::string path, int errnum) {
  return std::make_shared<PathError>(std::move(op), std::move(path), Errno(errnum));
}

// A URL operation that failed: "op "url": cause". The status map gives a failed "parse" 400.
class UrlError : public ErrorObject {
 public:
  UrlError(std::string op, std::string url, Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string text() const override;
  Error unwrap() const override { return cause_; }
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  const Error& cause() const { return cause_; }

 private:
  std::string op_, url_;
  Error cause_;
};

}  // namespace vamu::base

template <>
struct fmt::formatter<vamu::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vamu::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vamu::base::ErrText(e), ctx);
  }
};
