/*
 * Holds the process-wide logger and passes a request id through a context: NewContext stores it,
 * NewWith reads it back.
 */
#include "storage/legacy/v7log.h"

#include <chrono>

namespace vamu {

namespace log7 {
log::Logger& Std() {
  // Declared before the logger that points to it, so it is destroyed after it.
  static log::FdWriter err(2);
  static log::Logger l(&err, "", log::Ldefault);
  return l;
}
}  // namespace log7

namespace reqid7 {

namespace {
const int kReqidKey = 0;
}

const void* reqidKey() { return &kReqidKey; }

base::Context NewContext(const base::Context& ctx, std::string reqid) {
  return base::WithValue(ctx, reqidKey(), std::make_shared<const std::string>(std::move(reqid)));
}

uint32_t pid() {
  static const uint32_t p = static_cast<uint32_t>(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()) %
      4294967291u);
  return p;
}

}  // namespace reqid7

namespace xlog7 {
Logger NewWith(const base::Context& ctx) {
  // The cast is unchecked: whatever is stored under this key must be a shared const std::string,
  // as NewContext makes it.
  if (auto id = std::static_pointer_cast<const std::string>(ctx.Value(reqid7::reqidKey()))) return Logger{*id};
  log7::Debug("xlog.New: reqid isn't find in context");
  return Logger{};
}
}  // namespace xlog7

}  // namespace vamu
