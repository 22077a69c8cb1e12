// A worker alone without a usable scheduler_addr ends at start with a line that names the key,
// instead of asking for tasks at an address it cannot reach, for ever.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_fixture.h"

namespace vamu::e2e {
namespace {

TEST(WorkerAlone, NeedsAUsableSchedulerAddr) {
  for (const char* addr : {"", "127.0.0.1:9", "ftp://127.0.0.1:9"}) {
    SCOPED_TRACE(addr);
    Job job;
    BackgroundProcess& worker = job.StartWorker({{"scheduler_addr", Q(addr)}});
    EXPECT_EQ(worker.Wait(), 1) << job.Logs();
    EXPECT_NE(worker.Log().find("[FATAL]"), std::string::npos) << worker.Log();
    EXPECT_NE(worker.Log().find("invalid conf, scheduler_addr"), std::string::npos) << worker.Log();
    EXPECT_EQ(worker.Log().find("unsupported protocol scheme"), std::string::npos) << worker.Log();
  }
}

}  // namespace
}  // namespace vamu::e2e
