// A whole import of 10,000 objects whose process is killed (SIGKILL) at 10 random points and
// started again over the same work directory each time: afterwards every object is stored byte
// for byte, each progress file left behind resumes after finished tasks only, and every task has
// its success line, once per run (a task finished beyond the resume point of a killed run is
// listed and done again by the next run, into that run's result files).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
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

// Distinct keys with a success line so far.
size_t SucceededKeys(const ImportJob& job) {
  std::set<std::string> keys;
  const auto results = job.ResultLines();
  if (auto it = results.find(200); it != results.end())
    for (const auto& line : it->second) keys.insert(ImportJob::KeyOf(line));
  return keys.size();
}

TEST(ImportCrashTest, SchedulerKilledAtRandomPointsLosesNothing) {
  ImportJob job;
  ASSERT_EQ(job.StartStandin(), nullptr);
  const int kFiles = 10000, kKills = 10;
  auto files = job.WriteTree(kFiles, 200);
  const std::string conf = job.Conf("c/", R"(, "src_objects_count": 10000)");

  // Kill points: a number of imported objects each (sorted, below the whole), and a random
  // delay after reaching it so that kills land at any step of a task or of the start-up.
  std::mt19937 rng(std::random_device{}());
  std::vector<size_t> points;
  std::uniform_int_distribution<size_t> at(0, kFiles * 9 / 10);
  for (int i = 0; i < kKills; ++i) points.push_back(at(rng));
  std::sort(points.begin(), points.end());
  std::uniform_int_distribution<int> jitter(0, 400);

  for (int kill = 0; kill < kKills; ++kill) {
    auto p = job.Run(conf, "run" + std::to_string(kill) + ".log");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (p->Running() && SucceededKeys(job) < points[kill] && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int ms = jitter(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    SCOPED_TRACE("kill " + std::to_string(kill) + " at " + std::to_string(points[kill]) + " objects + " +
                 std::to_string(ms) + " ms");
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

  auto last = job.Run(conf, "last.log");
  const std::map<std::string, int> successes = job.WaitForSuccesses(kFiles, *last, std::chrono::seconds(300));
  ASSERT_EQ(successes.size(), static_cast<size_t>(kFiles)) << last->Log();
  for (const auto& [name, data] : files) ASSERT_EQ(job.S().Object("bucket", "c/" + name), data) << name;
  for (const auto& [code, lines] : job.ResultLines()) EXPECT_EQ(code, 200) << lines.front();
  for (const auto& [name, text] : job.WorkFiles()) {
    if (!name.starts_with("200-")) continue;
    std::set<std::string> keys;
    for (size_t pos = 0, end; pos < text.size(); pos = end + 1) {
      end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      ASSERT_TRUE(keys.insert(ImportJob::KeyOf(text.substr(pos, end - pos))).second)
          << "a task with two result lines in one run: " << text.substr(pos, end - pos);
    }
  }
}

}  // namespace
}  // namespace vamu
