// The older client library's logging: its own leveled logger (a second instance of the system's
// logger type: standard error, no prefix, the default flags, level info), a request logger that
// carries only a request id taken from the context, and the request-id context key. Any thread
// may log at any time; the start-up value pid is written once at start and never read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "foundation/log/log.h"
#include "foundation/xlog/xlog.h"

namespace vamu::log7 {

log::Logger& Std();

template <class... A>
void Debug(xlog::LocArg first, const A&... rest) {
  if (Std().level() > log::Ldebug) return;
  Std().Output("", log::Ldebug, first.loc(), base::Line(first.word().text, rest...));
}

}  // namespace vamu::log7

namespace vamu::reqid7 {

// The context key of the request id (a text).
const void* reqidKey();
base::Context NewContext(const base::Context& ctx, std::string reqid);
// Unix time in nanoseconds at start modulo 4294967291.
uint32_t pid();

}  // namespace vamu::reqid7

namespace vamu::xlog7 {

struct Logger {
  std::string ReqId;

  template <class... A>
  void Info(xlog::LocArg first, const A&... rest) const {
    if (log7::Std().level() > log::Linfo) return;
    log7::Std().Output(ReqId, log::Linfo, first.loc(), base::Line(first.word().text, rest...));
  }
  template <class... A>
  void Warn(xlog::LocArg first, const A&... rest) const {
    log7::Std().Output(ReqId, log::Lwarn, first.loc(), base::Line(first.word().text, rest...));
  }
};

// A logger with the request id the context holds under reqid7's key; without one, an empty id
// (and a debug line saying so).
Logger NewWith(const base::Context& ctx);

}  // namespace vamu::xlog7
