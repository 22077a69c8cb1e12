/*
 * Checks that NewWith takes the request id from the context and that log lines reach the writer
 * set on the shared log7 logger.
 */
#include "storage/legacy/v7log.h"

#include <gtest/gtest.h>

#include "foundation/log_capture.h"

namespace vamu::xlog7 {
namespace {

TEST(V7Log, RequestIdFromTheContext) {
  vamu::testing::StringWriter w;
  log7::Std().SetOutput(&w);
  // Set before the first NewWith, whose message about the missing id is looked for below.
  log7::Std().SetOutputLevel(log::Ldebug);
  const Logger none = NewWith(base::Context::Background());
  EXPECT_EQ(none.ReqId, "");
  const Logger xl = NewWith(reqid7::NewContext(base::Context::Background(), "rid-1"));
  EXPECT_EQ(xl.ReqId, "rid-1");
  xl.Warn("resumable.Put", 3, "failed:", "boom");
  log7::Std().SetOutputLevel(log::Linfo);
  xl.Info("hidden?");  // info passes at level info
  // The shared logger outlives w, so its output moves to a static writer before w goes away.
  static log::FdWriter err(2);
  log7::Std().SetOutput(&err);
  EXPECT_NE(w.s.find("[DEBUG]"), std::string::npos) << w.s;
  EXPECT_NE(w.s.find("xlog.New: reqid isn't find in context\n"), std::string::npos) << w.s;
  EXPECT_NE(w.s.find("[rid-1][WARN]"), std::string::npos) << w.s;
  EXPECT_NE(w.s.find("resumable.Put 3 failed: boom\n"), std::string::npos) << w.s;
  EXPECT_NE(w.s.find("hidden?"), std::string::npos) << w.s;
  // The system's own logger is a different instance.
  EXPECT_NE(&log7::Std(), &log::Std());
}

}  // namespace
}  // namespace vamu::xlog7
