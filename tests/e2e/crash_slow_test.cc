// Whole imports whose process is killed (SIGKILL) at random points and started again over the
// same work directory: afterwards every object is stored byte for byte, each progress file left
// behind resumes after finished tasks only, and every task has its success line, once per run
// (a task finished beyond the resume point of a killed run is done again by the next).
#include <signal.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/import_job.h"
#include "vamuimport/model/progress_recorder.h"

namespace vamu {
namespace {

using testing::ImportJob;

// The indexes that have a result line, by line.
std::vector<int64_t> IndexesOf(const std::vector<std::string>& lines) {
  std::vector<int64_t> out;
  const std::string tag = R"("index":)";
  for (const auto& line : lines) {
    size_t at = line.find(tag);
    out.push_back(at == std::string::npos ? -1 : std::stoll(line.substr(at + tag.size())));
  }
  return out;
}

TEST(ImportCrashTest, SchedulerKilledAtRandomPointsLosesNothing) {
  ImportJob job;
  ASSERT_EQ(job.StartStandin(), nullptr);
  const int kFiles = 300;
  auto files = job.WriteTree(kFiles, 3000);
  // Uploads take a while, so that kills land mid-import.
  ASSERT_TRUE(job.S().AddFault(R"({"listener":"up","count":1000000,"delay_ms":40})"));
  const std::string conf = job.Conf("c/", R"(, "src_objects_count": 300)");

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> wait(200, 1500);
  const int kKills = 5;
  for (int kill = 0; kill < kKills; ++kill) {
    auto p = job.Run(conf, "run" + std::to_string(kill) + ".log");
    const int ms = wait(rng);
    SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(ms) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ASSERT_TRUE(p->Running()) << p->Log();
    ASSERT_GT(p->pid(), 0);
    ::kill(p->pid(), SIGKILL);
    p->Wait();

    // Every task up to the progress file's resume point has a result line.
    std::set<int64_t> done;
    for (const auto& [code, lines] : job.ResultLines())
      for (int64_t i : IndexesOf(lines)) done.insert(i);
    for (const auto& [name, text] : job.WorkFiles()) {
      if (!name.starts_with("progresses-")) continue;
      auto prog = model::ReadProgressFile(job.dir.path("work/" + name));
      ASSERT_EQ(prog.err, nullptr) << name << ": " << text;
      for (int64_t i = 1; i <= prog.value.latest_index; ++i)
        ASSERT_TRUE(done.count(i)) << "the resume point " << prog.value.latest_index << " passes task " << i;
    }
  }

  job.S().ClearFaults();
  auto last = job.Run(conf, "last.log");
  const std::map<std::string, int> successes = job.WaitForSuccesses(kFiles, *last, std::chrono::seconds(120));
  EXPECT_EQ(successes.size(), static_cast<size_t>(kFiles)) << last->Log();
  for (const auto& [name, data] : files) EXPECT_EQ(job.S().Object("bucket", "c/" + name), data) << name;
  for (const auto& [code, lines] : job.ResultLines()) EXPECT_EQ(code, 200) << lines.front();
  for (const auto& [name, text] : job.WorkFiles()) {
    if (!name.starts_with("200-")) continue;
    std::set<std::string> keys;
    for (size_t pos = 0, end; pos < text.size(); pos = end + 1) {
      end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      EXPECT_TRUE(keys.insert(ImportJob::KeyOf(text.substr(pos, end - pos))).second)
          << "a task with two result lines in one run: " << text.substr(pos, end - pos);
    }
  }
}

}  // namespace
}  // namespace vamu
