/*
 * Builds error values that keep both the underlying cause and the error they wrap, then renders
 * them as log text or an HTTP status. MakeInfo flattens the cause through Err, while Why preserves
 * the chain that Detail and ChainText walk. HttpCodeOf and ErrorInfo::HttpCode call each other
 * until they reach an error that decides the status.
 */
#include "foundation/errors/errors.h"

#include <cerrno>

namespace vamu::errors {

namespace {
std::string CutSrc(const std::string& file) {
  // The last match counts: "/a/src/b/src/c.cc" becomes "c.cc".
  auto p = file.rfind("/src/");
  return p == std::string::npos ? file : file.substr(p + 5);
}
}  // namespace

std::shared_ptr<ErrorInfo> MakeInfo(Error err, base::Words cmd, const base::SourceLocation& loc) {
  const char* f = loc.file_name();
  bool known = f && *f;
  auto e = std::make_shared<ErrorInfo>(Err(err), err, std::move(cmd), known ? f : "???",
                                       known ? static_cast<int>(loc.line()) : 0);
  // Held weakly, since a shared pointer to itself would keep the value alive forever;
  // ErrorInfo::Detail locks it to return the same object.
  e->self_ = e;
  return e;
}

Error Err(const Error& err) {
  if (auto* c = dynamic_cast<const base::Causer*>(err.get())) {
    if (Error cause = c->Cause()) return cause;
  }
  return err;
}

std::string Detail(const Error& err) {
  if (auto* d = dynamic_cast<const base::ErrorDetailer*>(err.get())) return d->ErrorDetail();
  return " ==> " + base::ErrText(err);
}

std::string ChainText(const Error& err) {
  std::string out = base::ErrText(err);
  if (!err) return out;
  for (Error e = err->unwrap(); e; e = e->unwrap()) {
    std::string text = e->text();
    if (out.find(text) == std::string::npos) out += ": " + text;
  }
  return out;
}

std::string ErrorInfo::ErrorDetail() const {
  std::string s = " ==> " + CutSrc(File) + ":" + std::to_string(Line) + ": " + base::ErrText(Err) +
                  " ~ " + base::PlainWords(Cmd);
  // When a plain error was wrapped, Why equals Err, and this test avoids printing it twice.
  if (Why && Why != Err) s += " --> " + errors::Detail(Why);
  return s;
}

std::string ErrorInfo::ErrorCode() const {
  if (auto* c = base::As<base::ErrorCoder>(Err)) return c->ErrorCode();
  return "";
}

int ErrorInfo::HttpCode() const { return HttpCodeOf(Err).first; }

std::pair<std::string, bool> ErrorInfo::Method() const {
  if (Cmd.empty() || !Cmd[0].isString) return {"", false};
  const std::string& w = Cmd[0].text;
  auto p = w.find(' ');
  // "open file" gives "open", but "a b" has its blank at position 1 and is returned whole.
  if (p != std::string::npos && p >= 2) return {w.substr(0, p), true};
  return {w, true};
}

std::string ErrorInfo::LogMessage() const {
  auto [m, ok] = Method();
  if (ok) return m + " failed:\n" + ErrorDetail();
  return ErrorDetail();
}

std::function<std::pair<int, std::string>(const Error&)> HttpCodeOfUnEnum =
    [](const Error& err) { return std::make_pair(599, base::ErrText(err)); };

std::pair<int, std::string> HttpCodeOf(const Error& err) {
  if (!err) return {200, ""};
  // An ErrorInfo around ENOENT gets 612 here by recursion on its Err, but the message is its own
  // text, not "no such entry".
  if (auto* h = base::As<base::HttpCoder>(err)) return {h->HttpCode(), err->text()};
  if (auto* u = base::As<base::UrlError>(err); u && u->op() == "parse") return {400, u->text()};
  if (base::Is(err, base::ErrCanceled())) return {499, err->text()};
  if (auto* s = dynamic_cast<const base::SysError*>(err.get())) {
    switch (s->errnum()) {
      case EINVAL: return {400, "invalid arguments"};
      case ENOENT: return {612, "no such entry"};
      case EEXIST: return {614, "entry exists"};
      default: break;
    }
  }
  return HttpCodeOfUnEnum(err);
}

}  // namespace vamu::errors
