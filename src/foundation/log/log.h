// The process-wide leveled logger. Every line the system writes to standard error goes through
// Logger::Output: date, time to the microsecond, the request id in brackets, the level word, the
// source position of the call and the text. Any thread may log at any time; each line reaches
// the output in one write.
//
// Package operations log on Std() with the caller's position:
//   log::Info("copied", n);              line form: blanks between all arguments, newline
//   log::Infof("copied {} bytes", n);    formatted (fmt syntax)
//   log::Fatal("bad", 1);                plain form; writes, then ends the process with status 1
//   log::Panic(...);                     writes, then throws log::PanicError with the text
// Debug and info operations test the level before formatting their arguments.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/source_location.h"
#include "base/text.h"

namespace vamu::log {

enum Level : int { Ldebug = 0, Linfo = 1, Lwarn = 2, Lerror = 3, Lpanic = 4, Lfatal = 5 };

enum Flags : int {
  Ldate = 1,
  Ltime = 2,
  Lmicroseconds = 4,
  Llongfile = 8,
  Lshortfile = 16,
  Lmodule = 32,
  Llevel = 64,
  LstdFlags = 7,
  Ldefault = 119,
};

// The exception a Panic operation raises; what() is the logged text.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Logger {
 public:
  // Starts at Linfo. out must outlive the logger.
  Logger(base::Writer* out, std::string prefix, int flag);

  // Writes one line unless lvl is below the level; returns the writer's error.
  base::Error Output(std::string_view reqId, int lvl, const base::SourceLocation& loc,
                     std::string_view s);
#ifdef __cpp_lib_source_location
  base::Error Output(std::string_view reqId, int lvl, const std::source_location& loc,
                     std::string_view s) {
    return Output(reqId, lvl, base::SourceLocation::current(loc.file_name(), loc.line()), s);
  }
#endif
  void SetOutputLevel(int lvl);
  int level() const { return level_.load(std::memory_order_relaxed); }
  uint64_t Stat(int lvl) const { return levelStats_[lvl].load(); }
  void SetOutput(base::Writer* out);

 private:
  std::mutex mu_;
  std::string prefix_;
  int flag_;
  std::atomic<int> level_{Linfo};
  base::Writer* out_;
  std::string buf_;
  std::atomic<uint64_t> levelStats_[6] = {};
};

// The logger of the process: standard error, no prefix, Ldefault, level info.
Logger& Std();
inline void SetOutputLevel(int lvl) { Std().SetOutputLevel(lvl); }
// The level word of a level ("[INFO]").
std::string_view LevelWord(int lvl);
// The source file as a line shows it under the flags (Lshortfile, Lmodule, Llongfile).
std::string_view ShortFileName(std::string_view file, int flag);

// Ends the process with status 1 after flushing standard error.
[[noreturn]] void Exit1();

// A format string with the position of the code that wrote it.
struct FormatLoc {
  std::string_view fmt;
  base::SourceLocation loc;
  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  FormatLoc(const S& s, base::SourceLocation l = base::SourceLocation::current())  // NOLINT
      : fmt(s), loc(l) {}
};

// Formats with fmt syntax; a bad format string gives the format itself, never an exception.
template <class... A>
std::string Format(std::string_view f, const A&... args) {
  try {
    return fmt::vformat(f, fmt::make_format_args(args...));
  } catch (const fmt::format_error&) {
    return std::string(f);
  }
}

#define VAMU_LOG_FORMATTED(name, lvl, pre)                                        \
  template <class... A>                                                           \
  void name(FormatLoc f, const A&... args) {                                      \
    if (pre && Std().level() > lvl) return;                                       \
    Std().Output("", lvl, f.loc, Format(f.fmt, args...));                         \
  }
VAMU_LOG_FORMATTED(Printf, Linfo, false)
VAMU_LOG_FORMATTED(Debugf, Ldebug, true)
VAMU_LOG_FORMATTED(Infof, Linfo, true)
VAMU_LOG_FORMATTED(Warnf, Lwarn, false)
VAMU_LOG_FORMATTED(Errorf, Lerror, false)
#undef VAMU_LOG_FORMATTED

template <class... A>
[[noreturn]] void Fatalf(FormatLoc f, const A&... args) {
  Std().Output("", Lfatal, f.loc, Format(f.fmt, args...));
  Exit1();
}
template <class... A>
[[noreturn]] void Panicf(FormatLoc f, const A&... args) {
  std::string s = Format(f.fmt, args...);
  Std().Output("", Lpanic, f.loc, s);
  throw PanicError(s);
}

// The argument-list operations are class templates so that the caller's position can follow a
// parameter pack: log::Info("a", 1) constructs a temporary that writes the line.
#define VAMU_LOG_ARGS(name, lvl, pre)                                                       \
  template <class... A>                                                                     \
  struct name {                                                                             \
    explicit name(const A&... args,                                                         \
                  base::SourceLocation loc = base::SourceLocation::current()) {             \
      if (pre && Std().level() > lvl) return;                                               \
      Std().Output("", lvl, loc, base::Line(args...));                                      \
    }                                                                                       \
  };                                                                                        \
  template <class... A>                                                                     \
  name(const A&...) -> name<A...>;
VAMU_LOG_ARGS(Debug, Ldebug, true)
VAMU_LOG_ARGS(Info, Linfo, true)
VAMU_LOG_ARGS(Warn, Lwarn, false)
VAMU_LOG_ARGS(Error, Lerror, false)
#undef VAMU_LOG_ARGS

template <class... A>
struct Fatal {
  [[noreturn]] explicit Fatal(const A&... args,
                              base::SourceLocation loc = base::SourceLocation::current()) {
    Std().Output("", Lfatal, loc, base::Plain(args...));
    Exit1();
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;

template <class... A>
struct Fatalln {
  [[noreturn]] explicit Fatalln(const A&... args,
                                base::SourceLocation loc = base::SourceLocation::current()) {
    Std().Output("", Lfatal, loc, base::Line(args...));
    Exit1();
  }
};
template <class... A>
Fatalln(const A&...) -> Fatalln<A...>;

template <class... A>
struct Panic {
  [[noreturn]] explicit Panic(const A&... args,
                              base::SourceLocation loc = base::SourceLocation::current()) {
    std::string s = base::Plain(args...);
    Std().Output("", Lpanic, loc, s);
    throw PanicError(s);
  }
};
template <class... A>
Panic(const A&...) -> Panic<A...>;

template <class... A>
struct Panicln {
  [[noreturn]] explicit Panicln(const A&... args,
                                base::SourceLocation loc = base::SourceLocation::current()) {
    std::string s = base::Line(args...);
    Std().Output("", Lpanic, loc, s);
    throw PanicError(s);
  }
};
template <class... A>
Panicln(const A&...) -> Panicln<A...>;

// A Writer on a file descriptor (standard error for Std).
class FdWriter : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::IoResult Write(std::span<const char> data) override;

 private:
  int fd_;
};

}  // namespace vamu::log
