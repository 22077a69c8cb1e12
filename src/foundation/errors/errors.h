// Error values that wrap an error where it is detected (ErrorInfo: cause, wrapped error, command
// words, source position), and the map from any error to an HTTP status and message
// (HttpCodeOf). Values are immutable once passed on and may be shared between threads.
//
//   return errors::Info(errors::EINVAL_(), "open", path).Detail(cause);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/source_location.h"
#include "base/text.h"

namespace vamu::errors {

using base::Error;

class ErrorInfo : public base::ErrorObject,
                  public base::Causer,
                  public base::ErrorDetailer,
                  public base::ErrorCoder,
                  public base::HttpCoder {
 public:
  ErrorInfo(Error err, Error why, base::Words cmd, std::string file, int line)
      : Err(std::move(err)), Why(std::move(why)), Cmd(std::move(cmd)), File(std::move(file)), Line(line) {}

  std::string text() const override { return base::ErrText(Err); }
  Error unwrap() const override { return Why; }
  Error Cause() const override { return Err; }
  std::string ErrorDetail() const override;
  std::string ErrorCode() const override;
  int HttpCode() const override;

  // Sets the wrapped error; called by the code that made the value, before passing it on.
  std::shared_ptr<ErrorInfo> Detail(Error why) {
    Why = std::move(why);
    return self_.lock();
  }
  // The first command word when it is a text, cut before its first blank when that blank stands
  // at position 2 or later.
  std::pair<std::string, bool> Method() const;
  // "<method> failed:\n<detail>", or the detail alone.
  std::string LogMessage() const;

  Error Err;
  Error Why;
  base::Words Cmd;
  std::string File;
  int Line;

 private:
  friend std::shared_ptr<ErrorInfo> MakeInfo(Error, base::Words, const base::SourceLocation&);
  std::weak_ptr<ErrorInfo> self_;
};

std::shared_ptr<ErrorInfo> MakeInfo(Error err, base::Words cmd, const base::SourceLocation& loc);

// Info(err, words...): Err = Err(err), Why = err, the words, and the caller's position. Converts
// to the error-info itself (for .Detail) or to an Error.
template <class... A>
struct Info {
  explicit Info(const Error& err, const A&... cmd,
                base::SourceLocation loc = base::SourceLocation::current())
      : value(MakeInfo(err, base::MakeWords(cmd...), loc)) {}
  std::shared_ptr<ErrorInfo> Detail(Error why) { return value->Detail(std::move(why)); }
  operator std::shared_ptr<ErrorInfo>() const { return value; }  // NOLINT
  operator Error() const { return value; }                      // NOLINT
  std::shared_ptr<ErrorInfo> value;
};
template <class... A>
Info(const Error&, const A&...) -> Info<A...>;
template <class E, class... A>
Info(const std::shared_ptr<E>&, const A&...) -> Info<A...>;

// A new plain error.
inline Error New(std::string msg) { return base::NewError(std::move(msg)); }
// The error's cause when it names one, else the error itself.
Error Err(const Error& err);
// The error's detailed text, or " ==> " and its text.
std::string Detail(const Error& err);
// The texts along the error's chain, joined by ": ", each left out when the text before it
// already holds it (a wrapping text that repeats its cause): the whole story of an error in one
// line, for a log line that ends the process.
std::string ChainText(const Error& err);

// The status and message of an error: 200 and "" for none; the status an error of the chain
// states; 400 for a URL that does not parse; 499 for a cancelled call; 400/612/614 for the bare
// system errors EINVAL/ENOENT/EEXIST; else HttpCodeOfUnEnum (599 and the text).
std::pair<int, std::string> HttpCodeOf(const Error& err);
// For errors no rule covers; replaceable at start-up only.
extern std::function<std::pair<int, std::string>(const Error&)> HttpCodeOfUnEnum;

}  // namespace vamu::errors
