/*
 * Holds the process-wide error values and the texts of system errors. Each well-known error is a
 * function-local static, made on the first call and returned by reference, so that Is can compare
 * pointers. Errno gives system errors the same kind of identity by keeping one SysError per number
 * in a locked map. Their text is looked up by ErrnoText when asked for, not when the error is
 * made.
 */
#include "base/error.h"

#include <cerrno>
#include <map>
#include <mutex>

#include "base/text.h"

namespace vamu::base {

namespace {
// Makes a new object at each call, and two objects with the same text are unequal under Is. Each
// well-known error therefore calls it once, from its static.
Error MakeShared(const char* text) { return std::make_shared<PlainError>(text); }
}  // namespace

const Error& ErrEOF() {
  // A local static is initialised once even when threads race here, and it is ready for
  // constructors of static objects in other files, whatever their order.
  static const Error e = MakeShared("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = MakeShared("unexpected EOF");
  return e;
}
const Error& ErrShortWrite() {
  static const Error e = MakeShared("short write");
  return e;
}
const Error& ErrShortBuffer() {
  static const Error e = MakeShared("short buffer");
  return e;
}
const Error& ErrClosedPipe() {
  static const Error e = MakeShared("io: read/write on closed pipe");
  return e;
}
const Error& ErrNoProgress() {
  static const Error e = MakeShared("multiple Read calls return no data or error");
  return e;
}
const Error& ErrCanceled() {
  static const Error e = MakeShared("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = MakeShared("context deadline exceeded");
  return e;
}

std::string ErrnoText(int errnum) {
  // The short lower-case texts of the system error numbers (not the C library's own texts).
  static const std::map<int, const char*> kTexts = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {ESRCH, "no such process"},
      {EINTR, "interrupted system call"},
      {EIO, "input/output error"},
      {ENXIO, "no such device or address"},
      {E2BIG, "argument list too long"},
      {ENOEXEC, "exec format error"},
      {EBADF, "bad file descriptor"},
      {ECHILD, "no child processes"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {EFAULT, "bad address"},
      {EBUSY, "device or resource busy"},
      {EEXIST, "file exists"},
      {EXDEV, "invalid cross-device link"},
      {ENODEV, "no such device"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EINVAL, "invalid argument"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {ENOTTY, "inappropriate ioctl for device"},
      {EFBIG, "file too large"},
      {ENOSPC, "no space left on device"},
      {ESPIPE, "illegal seek"},
      {EROFS, "read-only file system"},
      {EMLINK, "too many links"},
      {EPIPE, "broken pipe"},
      {ERANGE, "numerical result out of range"},
      {EDEADLK, "resource deadlock avoided"},
      {ENAMETOOLONG, "file name too long"},
      {ENOSYS, "function not implemented"},
      {ENOTEMPTY, "directory not empty"},
      {ELOOP, "too many levels of symbolic links"},
      {ENOTSUP, "operation not supported"},
      {EADDRINUSE, "address already in use"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {ENETDOWN, "network is down"},
      {ENETUNREACH, "network is unreachable"},
      {ECONNABORTED, "software caused connection abort"},
      {ECONNRESET, "connection reset by peer"},
      {ENOBUFS, "no buffer space available"},
      {ENOTCONN, "transport endpoint is not connected"},
      {ETIMEDOUT, "connection timed out"},
      {ECONNREFUSED, "connection refused"},
      {EHOSTUNREACH, "no route to host"},
      {EALREADY, "operation already in progress"},
      {EINPROGRESS, "operation now in progress"},
      {EDQUOT, "disk quota exceeded"},
      {ECANCELED, "operation canceled"},
  };
  // A number outside the table still gets a usable text: 0 gives "errno 0".
  auto it = kTexts.find(errnum);
  if (it != kTexts.end()) return it->second;
  return "errno " + std::to_string(errnum);
}

std::string SysError::text() const { return ErrnoText(errnum_); }

Error Errno(int errnum) {
  static std::mutex mu;
  static std::map<int, Error> values;
  // Covers both the lookup and the fill; without it two threads could make two objects for one
  // number.
  std::lock_guard lock(mu);
  // For a new number operator[] adds a null entry, which the next line fills. Entries stay for
  // good, so a repeated number returns the same pointer, and Is(err, Errno(ENOENT)) finds the
  // cause inside a PathErr made with ENOENT.
  auto& e = values[errnum];
  if (!e) e = std::make_shared<SysError>(errnum);
  return e;
}

// Only the URL is quoted, and a null cause shows as <nil>.
std::string UrlError::text() const { return op_ + " " + Quote(url_) + ": " + ErrText(cause_); }

}  // namespace vamu::base
