// The request logger: a request id that travels between processes in "X-Reqid", a header map in
// which the calls made for the request leave short trace entries ("X-Log", "X-Tag", "X-Uid",
// "X-Bill"), and a cancellation context that carries the logger itself. Its log operations
// write through log::Std() with the request id in the line.
//
// A server makes one per incoming request (New: the trace headers are the response's own, so
// the entries go out with the reply); a client makes one per unit of work and passes it, or a
// context holding it, to the RPC clients, which send the id and collect the trace entries of
// the replies.
//
// Threads: a logger is not synchronised; its header map belongs to one unit of work at a time.
// Parallel work takes a logger of its own (Spawn, or NewWith of a derived id); loggers made by
// WithContext share their map with the one they came from. The log operations only read the id
// and are safe from any thread.
//
// A logger made for a request (New) owns its trace map like any other and copies each entry into
// the reply's headers as well, but only until the request's context ends (the server ends it when
// the handler returns): work that outlives the request keeps tracing into the logger's own map and
// never reaches the writer of a finished request.
//
// Loggers are shared objects (LoggerPtr); the contexts that hold one keep it alive. A context
// that holds a logger should not be given back to that same logger's ChangeContext: the two would
// then keep each other alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/header.h"
#include "base/http/request.h"
#include "base/source_location.h"
#include "base/text.h"
#include "foundation/log/log.h"

namespace vamu::xlog {

class Logger;
struct ReplyLink;
using LoggerPtr = std::shared_ptr<Logger>;
using HeaderPtr = std::shared_ptr<base::http::Header>;

// The process id, read once at start-up.
uint32_t pid();
// True when the environment variable "tovix_use_req_ctx" is exactly "true" at start-up: loggers
// of a request then take the request's context. Tests may change it.
extern bool UseReqCtx;
// True when "tovix_force_spawn_ctx" is exactly "true" at start-up: Spawn is SpawnWithCtx.
extern bool ForceSpawnCtx;

// A new request id: the process id (unsigned 32-bit) and the time in nanoseconds since the Unix
// epoch (signed 64-bit), both little-endian, in URL-safe Base64: 16 characters, no padding. The
// time never repeats within the process (a clash moves it on by a nanosecond), so ids do not
// either.
std::string GenReqId();

// The id as it may go into a log line: control characters (which a client may send) escaped as
// \xNN, so that a line stays one line.
std::string LogReqId(std::string_view reqId);

// The first argument of a log operation, carrying the position of the call. Its text is made
// only when the line is written.
class LocArg {
 public:
  template <class T>
  LocArg(const T& v, base::SourceLocation loc = base::SourceLocation::current())  // NOLINT
      : p_(&v), text_(&TextOf<T>), isString_(base::IsStringLike<T>()), loc_(loc) {}
  base::Word word() const { return {text_(p_), isString_}; }
  const base::SourceLocation& loc() const { return loc_; }

 private:
  template <class T>
  static std::string TextOf(const void* p) {
    return base::ToText(*static_cast<const T*>(p));
  }
  const void* p_;
  std::string (*text_)(const void*);
  bool isString_;
  base::SourceLocation loc_;
};

class Logger : public std::enable_shared_from_this<Logger> {
  struct Key {};

 public:
  // Use the constructors below.
  Logger(Key, HeaderPtr h, std::string reqId);
  friend LoggerPtr NewLogger(std::string reqId, HeaderPtr h, const base::Context* ctx);
  friend LoggerPtr New(base::http::ResponseWriter& w, base::http::Request& req);

  const std::string& ReqId() const { return reqId_; }
  base::http::Header& Header() { return *h_; }
  const HeaderPtr& HeaderShared() const { return h_; }

  // The logger's context; a logger that has none first gets ChangeContext(background).
  base::Context Context();
  // When ctx holds a logger (any logger), the context becomes ctx unchanged; otherwise it
  // becomes a child of ctx that holds this logger.
  void ChangeContext(const base::Context& ctx);
  // Replaces the context by a child that holds value under key, and returns it.
  base::Context CtxWithValue(const void* key, std::shared_ptr<const void> value);
  // A logger with the same id and the same (shared) header map, given ChangeContext(ctx).
  LoggerPtr WithContext(const base::Context& ctx);
  // A child for a sub-task: the same id, a header map of its own holding only "X-Reqid", the
  // background context (SpawnWithCtx when ForceSpawnCtx is on).
  LoggerPtr Spawn();
  // As Spawn, with a context that is a child of this logger's context holding the child.
  LoggerPtr SpawnWithCtx();

  // Trace entries.
  std::vector<std::string> Xget() const;
  void Xput(const std::vector<std::string>& logs);
  template <class... A>
  void Xlog(const A&... args) {
    put("X-Log", base::Plain(args...), false);
  }
  template <class... A>
  void Xlogf(std::string_view format, const A&... args) {
    put("X-Log", log::Format(format, args...), false);
  }
  // A timing entry: modFn, then ":" and the whole milliseconds when there are any, then "/" and
  // the first 32 bytes of the error's text when there is an error.
  void Xprof2(std::string_view modFn, std::chrono::nanoseconds dur, const base::Error& err);
  void Xprof(std::string_view modFn, std::chrono::steady_clock::time_point start, const base::Error& err);
  // Xprof with the error errTrack points to (none when errTrack is null); for the end of an
  // operation that started at start and keeps its result error in *errTrack.
  void Xtrack(std::string_view modFn, std::chrono::steady_clock::time_point start, const base::Error* errTrack);
  std::vector<std::string> XgetTag() const;
  void XputTag(const std::vector<std::string>& tags);
  // Joins the plain form of each argument with ";" after the current "X-Tag" value.
  template <class... A>
  void Xtag(const A&... args) {
    std::string join;
    ((join += base::Plain(args), join += ';'), ...);
    if (!join.empty()) join.pop_back();
    appendOne("X-Tag", std::move(join));
  }
  void Xuid(uint32_t uid);
  template <class V>
  void Xbill(std::string_view key, const V& value) {
    appendOne("X-Bill", std::string(key) + ":" + base::ToText(value));
  }

  // Log operations, through log::Std() with this logger's id and the caller's position. Debug and
  // Info test the level before making the text; Print* log at info level without that test;
  // Fatal* end the process with status 1; Panic* throw log::PanicError.
  template <class... A>
  void Debug(LocArg first, const A&... rest) {
    if (log::Std().level() > log::Ldebug) return;
    output(log::Ldebug, first.loc(), lineOf(first, rest...));
  }
  template <class... A>
  void Info(LocArg first, const A&... rest) {
    if (log::Std().level() > log::Linfo) return;
    output(log::Linfo, first.loc(), lineOf(first, rest...));
  }
  template <class... A>
  void Warn(LocArg first, const A&... rest) {
    output(log::Lwarn, first.loc(), lineOf(first, rest...));
  }
  template <class... A>
  void Error(LocArg first, const A&... rest) {
    output(log::Lerror, first.loc(), lineOf(first, rest...));
  }
  template <class... A>
  void Print(LocArg first, const A&... rest) {
    output(log::Linfo, first.loc(), plainOf(first, rest...));
  }
  template <class... A>
  void Println(LocArg first, const A&... rest) {
    output(log::Linfo, first.loc(), lineOf(first, rest...));
  }
  template <class... A>
  [[noreturn]] void Fatal(LocArg first, const A&... rest) {
    output(log::Lfatal, first.loc(), plainOf(first, rest...));
    log::Exit1();
  }
  template <class... A>
  [[noreturn]] void Fatalln(LocArg first, const A&... rest) {
    output(log::Lfatal, first.loc(), lineOf(first, rest...));
    log::Exit1();
  }
  template <class... A>
  [[noreturn]] void Panic(LocArg first, const A&... rest) {
    panic(first.loc(), plainOf(first, rest...));
  }
  template <class... A>
  [[noreturn]] void Panicln(LocArg first, const A&... rest) {
    panic(first.loc(), lineOf(first, rest...));
  }

  template <class... A>
  void Debugf(log::FormatLoc f, const A&... args) {
    if (log::Std().level() > log::Ldebug) return;
    output(log::Ldebug, f.loc, log::Format(f.fmt, args...));
  }
  template <class... A>
  void Infof(log::FormatLoc f, const A&... args) {
    if (log::Std().level() > log::Linfo) return;
    output(log::Linfo, f.loc, log::Format(f.fmt, args...));
  }
  template <class... A>
  void Warnf(log::FormatLoc f, const A&... args) {
    output(log::Lwarn, f.loc, log::Format(f.fmt, args...));
  }
  template <class... A>
  void Errorf(log::FormatLoc f, const A&... args) {
    output(log::Lerror, f.loc, log::Format(f.fmt, args...));
  }
  template <class... A>
  void Printf(log::FormatLoc f, const A&... args) {
    output(log::Linfo, f.loc, log::Format(f.fmt, args...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(log::FormatLoc f, const A&... args) {
    output(log::Lfatal, f.loc, log::Format(f.fmt, args...));
    log::Exit1();
  }
  template <class... A>
  [[noreturn]] void Panicf(log::FormatLoc f, const A&... args) {
    panic(f.loc, log::Format(f.fmt, args...));
  }

  // At error level, without the level test: the plain form of the arguments, a newline, the
  // stack traces of all threads of the process (cut at 1 MiB), and a newline.
  template <class... A>
  void Stack(LocArg first, const A&... rest) {
    stack(first.loc(), plainOf(first, rest...), true);
  }
  void Stack(base::SourceLocation loc = base::SourceLocation::current()) { stack(loc, "", true); }
  // The same with only the calling thread's stack trace.
  template <class... A>
  void SingleStack(LocArg first, const A&... rest) {
    stack(first.loc(), plainOf(first, rest...), false);
  }
  void SingleStack(base::SourceLocation loc = base::SourceLocation::current()) { stack(loc, "", false); }

  // Calls without arguments.
  void Debug(base::SourceLocation loc = base::SourceLocation::current()) {
    if (log::Std().level() <= log::Ldebug) output(log::Ldebug, loc, "\n");
  }
  void Info(base::SourceLocation loc = base::SourceLocation::current()) {
    if (log::Std().level() <= log::Linfo) output(log::Linfo, loc, "\n");
  }
  void Warn(base::SourceLocation loc = base::SourceLocation::current()) { output(log::Lwarn, loc, "\n"); }
  void Error(base::SourceLocation loc = base::SourceLocation::current()) { output(log::Lerror, loc, "\n"); }

 private:
  template <class... A>
  static std::string lineOf(const LocArg& first, const A&... rest) {
    std::string s = first.word().text;
    ((s += ' ', s += base::ToText(rest)), ...);
    s += '\n';
    return s;
  }
  template <class... A>
  static std::string plainOf(const LocArg& first, const A&... rest) {
    base::Words w = base::MakeWords(rest...);
    w.insert(w.begin(), first.word());
    return base::PlainWords(w);
  }
  void output(int lvl, const base::SourceLocation& loc, std::string_view text);
  [[noreturn]] void panic(const base::SourceLocation& loc, const std::string& text);
  void stack(const base::SourceLocation& loc, std::string text, bool all);
  // Sets name to its first value, ";" and item, or to item when it has none.
  void appendOne(std::string_view name, std::string item);
  // Adds (or, with set, sets) a trace entry in the logger's map and in the linked reply.
  void put(std::string_view name, const std::string& value, bool set);

  HeaderPtr h_;
  // The reply headers of the request this logger was made for, while the request runs; shared
  // with the loggers made from this one by WithContext.
  std::shared_ptr<ReplyLink> reply_;
  std::string reqId_;
  std::string logId_;  // reqId_ as it goes into log lines
  // The context. When holdsSelf_, it is base_ with this logger and then extra_ added on top,
  // made afresh by Context(), so that the logger does not keep itself alive.
  bool hasCtx_ = false;
  bool holdsSelf_ = false;
  base::Context base_;
  std::vector<std::pair<const void*, std::shared_ptr<const void>>> extra_;
};

// A logger for a request this process serves: the id is the request's first "X-Reqid" value, or
// a new id, then also set on the request; the response's "X-Reqid" is set to it; the trace
// entries go into the logger's own map (holding "X-Reqid") and into the response's headers, so
// they go out with the reply (those added after the reply's headers went out are not sent). The
// copying into the response stops for good when the request's context ends, so the logger (and
// loggers made from it by WithContext) stay safe to use after the handler has returned. The
// context is the request's when UseReqCtx is on, else the background context.
LoggerPtr New(base::http::ResponseWriter& w, base::http::Request& req);
// A logger for a request this process sends: the same id rule on the request; a new header map
// holding only "X-Reqid"; the same context rule.
LoggerPtr NewWithReq(base::http::Request& req);
// A new id, a new header map holding only "X-Reqid", the background context or ctx.
LoggerPtr NewDummy();
LoggerPtr NewDummyWithCtx(const base::Context& ctx);

// A logger with the given id (and header map and context where given, else a new map holding
// only "X-Reqid" and the background context).
LoggerPtr NewLogger(std::string reqId, HeaderPtr h = nullptr, const base::Context* ctx = nullptr);

// NewWith(a), from one argument:
//  - nothing (or a null logger): a new id;
//  - a logger: that same logger;
//  - a text: that text as the id;
//  - an object (or a pointer to one) with ReqId(): its id; when it also has Header() giving a
//    HeaderPtr, that map is shared; when it also has Context() giving a base::Context, that
//    context is used.
// Any other kind of argument does not compile.
inline LoggerPtr NewWith() { return NewDummy(); }
template <class T>
LoggerPtr NewWith(const T& a) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, LoggerPtr> || std::is_same_v<D, std::shared_ptr<const Logger>>) {
    return a ? std::const_pointer_cast<Logger>(a) : NewDummy();
  } else if constexpr (std::is_same_v<D, Logger>) {
    return std::const_pointer_cast<Logger>(a.shared_from_this());
  } else if constexpr (base::IsStringLike<T>()) {
    return NewLogger(std::string(a));
  } else if constexpr (requires { *a; a->ReqId(); }) {
    return NewWith(*a);
  } else if constexpr (requires { { a.ReqId() } -> std::convertible_to<std::string>; }) {
    HeaderPtr h;
    if constexpr (requires { { a.Header() } -> std::convertible_to<HeaderPtr>; }) h = a.Header();
    if constexpr (requires { { a.Context() } -> std::convertible_to<base::Context>; }) {
      base::Context ctx = a.Context();
      return NewLogger(std::string(a.ReqId()), std::move(h), &ctx);
    } else {
      return NewLogger(std::string(a.ReqId()), std::move(h));
    }
  } else {
    static_assert(sizeof(T) == 0, "xlog.NewWith: unknown param");
  }
}

// A child of ctx that holds xl.
base::Context NewContext(const base::Context& ctx, const LoggerPtr& xl);
// The logger ctx holds, or null.
LoggerPtr FromContext(const base::Context& ctx);
// The logger ctx holds, else NewDummyWithCtx(ctx).
LoggerPtr FromContextSafe(const base::Context& ctx);
// NewWith(a)->Context().
template <class T>
base::Context NewContextFrom(const T& a) {
  return NewWith(a)->Context();
}

}  // namespace vamu::xlog
