// A whole import while the platform itself crashes: the stand-in is killed (SIGKILL) mid-job and
// started again over its storage on the same ports after a pause, so uploads meet reset and
// refused connections for a while. The job completes: every object is stored byte for byte and
// every task has its success line.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/import_job.h"

namespace vamu {
namespace {

using testing::ImportJob;

TEST(StandinRestartTest, ImportCompletesWhenThePlatformIsKilledAndRestarted) {
  ImportJob job;
  ASSERT_EQ(job.StartStandin(), nullptr);
  const int kFiles = 300;
  auto files = job.WriteTree(kFiles, 2000);
  // Uploads take a while, so that the kill lands mid-import with uploads in flight.
  ASSERT_TRUE(job.S().AddFault(R"({"listener":"up","count":1000000,"delay_ms":60})"));
  auto p = job.Run(job.Conf("r/", R"(, "src_objects_count": 300)"), "run.log");

  const size_t doneBefore = job.WaitForSuccesses(40, *p, std::chrono::seconds(120)).size();
  ASSERT_GE(doneBefore, 40u) << p->Log();
  ASSERT_LT(doneBefore, static_cast<size_t>(kFiles)) << "the import ended before the kill";
  // Down for 1.5 s: an executor's first attempt fails at the kill and its second a second later,
  // its third (after 2 s more) meets the restarted platform. A longer outage ends tasks with a
  // failure line (code 599) once their three attempts are spent.
  job.S().Kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(job.S().Restart(), nullptr);

  const std::map<std::string, int> successes = job.WaitForSuccesses(kFiles, *p, std::chrono::seconds(120));
  ASSERT_EQ(successes.size(), static_cast<size_t>(kFiles)) << p->Log();
  // Objects stored before the kill are not uploaded again: the restarted platform must still hold them.
  for (const auto& [name, data] : files) EXPECT_EQ(job.S().Object("bucket", "r/" + name), data) << name;
  for (const auto& [key, n] : successes) EXPECT_EQ(n, 1) << key;
  // Attempts that met the dead platform were retried, never written down as a final failure.
  for (const auto& [code, lines] : job.ResultLines()) EXPECT_EQ(code, 200) << lines.front();
  EXPECT_TRUE(p->Running()) << p->Log();
  const std::string log = p->Log();
  EXPECT_NE(log.find("connection refused"), std::string::npos) << "the worker never met the dead platform";
}

}  // namespace
}  // namespace vamu
