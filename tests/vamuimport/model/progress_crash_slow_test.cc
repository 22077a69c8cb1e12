// Kills a process that records results and progress at random points, restores from what it left
// on disk, and checks that the resume point never passes a task whose result line is missing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/log/log.h"
#include "vamuimport/model/progress_recorder.h"

namespace vamu::model {
namespace {

namespace fs = std::filesystem;

ProgressRecorder::Options Opts(const std::vector<std::string>& dirs) {
  ProgressRecorder::Options o;
  o.workDirs = dirs;
  o.progressFileName = [] { return std::string("progresses-local-root-data-dir"); };
  o.eigenvalue = [] { return std::string("local-root-data-dir"); };
  return o;
}

// The recording side of a scheduler: finishes tasks in shuffled windows, persists as it goes, and
// dumps the progress from a thread of its own. Runs until killed.
[[noreturn]] void RunRecorder(const std::vector<std::string>& dirs, unsigned seed) {
  log::SetOutputLevel(log::Lerror);
  ProgressRecorder r(Opts(dirs));
  r.initProgresses(1 << 30);
  std::thread dumper([&] {
    for (;;) {
      r.roundDumpTaskProgressToFile();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::mt19937 rng(seed);
  int64_t next = r.Snapshot().latest_index + 1;
  for (;;) {
    std::vector<int64_t> window(64);
    for (size_t i = 0; i < window.size(); ++i) window[i] = next + static_cast<int64_t>(i);
    std::shuffle(window.begin(), window.end(), rng);
    for (int64_t index : window) {
      TaskInfo t;
      t.result.index = index;
      t.result.key = "key/" + std::to_string(index);
      t.result.list_marker = "/data/key/" + std::to_string(index);
      t.status_code = rng() % 5 == 0 ? SrcFetchException : SuccessMigrateCode;
      t.status = t.status_code == SuccessMigrateCode ? SuccessStatus : FailedStatus;
      t.dst_access_key = "AK";
      t.dst_secret_key = "SK";
      r.AddProcessed(t);
      if (rng() % 8 == 0) r.roundPersistProcessedTasks();
    }
    next += static_cast<int64_t>(window.size());
  }
}

// Task numbers of every whole line of the result files in dir.
std::set<int64_t> ResultIndexes(const std::string& dir) {
  std::set<int64_t> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find("-local-root-data-dir-") == std::string::npos) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      Result r;
      base::Error err = base::json::DecodeLenient(std::string_view(text).substr(pos, nl - pos), r);
      EXPECT_EQ(err, nullptr) << name << " at byte " << pos;
      out.insert(r.index);
    }
  }
  return out;
}

TEST(ProgressCrashTest, RestoreNeverPassesAMissingResultLine) {
  char tmpl[] = "/tmp/crash-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::vector<std::string> dirs = {root + "/w1", root + "/w2"};
  for (const auto& d : dirs) fs::create_directory(d);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int64_t resumed = 0;
  int kills = 0;
  constexpr int kRounds = 150;
  // A loaded machine may not let the recorder write anything before the kill: a round that left
  // no new progress gives the next one longer.
  unsigned maxDelayUs = 20000;
  for (int round = 0; round < kRounds; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RunRecorder(dirs, seed + static_cast<unsigned>(round));
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % maxDelayUs));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder ended on its own, status " << status;
    ++kills;

    int64_t restored = 0;
    for (const auto& d : dirs) {
      const std::string path = d + "/progresses-local-root-data-dir";
      if (!fs::exists(path)) continue;
      auto [p, err] = ReadProgressFile(path);
      ASSERT_EQ(err, nullptr) << "torn progress file in " << d;
      ASSERT_EQ(p.Len(), 1u);
      EXPECT_EQ(p.progresses[0].from.result.index, 1);
      EXPECT_EQ(p.progresses[0].to.result.index, p.latest_index);
      restored = std::max(restored, p.latest_index);
    }
    EXPECT_GE(restored, resumed) << "progress went backwards";
    std::set<int64_t> lines = ResultIndexes(dirs[0]);
    for (int64_t i = 1; i <= restored; ++i) {
      ASSERT_TRUE(lines.count(i)) << "task " << i << " counted (resume point " << restored << ") without a result line";
    }
    maxDelayUs = restored > resumed ? 20000 : std::min(maxDelayUs * 2, 2000000u);
    resumed = restored;
  }
  EXPECT_EQ(kills, kRounds);
  EXPECT_GT(resumed, 0) << "no progress was ever written";
  fs::remove_all(root);
}

}  // namespace
}  // namespace vamu::model
