/*
 * Drives a ProgressRecorder over temporary work directories and a fake clock, and checks both the
 * files it leaves and its snapshot. Finished tasks enter through AddProcessed; a persist pass
 * appends their result lines and merges them into the sorted ranges, and a dump pass then stores
 * the first range as a progress file. Restoring runs the other way: initProgresses reads those
 * files back, so the restore tests write them beforehand. Where the process is expected to end,
 * the call runs in a death test's child process, and the parent's recorder and directories outlive
 * it.
 */
#include "vamuimport/model/progress_recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "foundation/errors/errors.h"
#include "vamuimport/source/source_test_util.h"

namespace vamu::model {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Offset and marker are derived from the index, so a resume point shows which task it came from:
// task 7 has offset 700 and marker "m7". The two keys are filled in so that a test can notice them
// in a file.
TaskInfo Finished(int64_t index, int code = SuccessMigrateCode) {
  TaskInfo t;
  t.result.index = index;
  t.result.key = "k" + std::to_string(index);
  t.result.offset = index * 100;
  t.result.list_marker = "m" + std::to_string(index);
  t.status = code == SuccessMigrateCode ? SuccessStatus : FailedStatus;
  t.status_code = code;
  t.dst_access_key = "AK";
  t.dst_secret_key = "SK";
  return t;
}

class ProgressRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable array. The resulting path is
    // copied into root_ before the array goes out of scope.
    char tmpl[] = "/tmp/recorder-XXXXXX";
    root_ = mkdtemp(tmpl);
    dirs_ = {root_ + "/w1", root_ + "/w2"};
    for (const auto& d : dirs_) fs::create_directory(d);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Recorders built from these options share directories and file names, as successive runs of one
  // job would. They hold a pointer to the fixture's clock, so they must not outlive the fixture.
  ProgressRecorder::Options Opts() {
    ProgressRecorder::Options o;
    o.workDirs = dirs_;
    o.progressFileName = [] { return std::string("progresses-http-abc"); };
    o.eigenvalue = [] { return std::string("http-abc"); };
    o.clock = &clock_;
    return o;
  }
  // Tasks are pushed from 1 without gaps, so the file holds the single range 1 to latestIndex;
  // with 0 it holds no range at all. The temporary stream closes at the end of its statement,
  // which puts the content on disk before a recorder reads it.
  void WriteProgress(const std::string& dir, int64_t latestIndex, int64_t taskCount) {
    CombineSortedProgress p;
    p.task_count = taskCount;
    for (int i = 1; i <= latestIndex; ++i) p.push(Finished(i));
    std::ofstream(dir + "/progresses-http-abc") << base::json::Encode(p);
  }

  // Result file names carry this time in nanoseconds, so the tests can spell them out in advance.
  // It moves only when a test advances it.
  base::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  std::string root_;
  std::vector<std::string> dirs_;
};

TEST_F(ProgressRecorderTest, PersistWritesResultLinesByStatusCodeThenCountsTheTasks) {
  ProgressRecorder r(Opts());
  r.initProgresses(10);
  // The tasks arrive as 2, 1, 3. The ranges still merge to 1-3, while a result file keeps the
  // order of arrival within its own code.
  r.AddProcessed(Finished(2));
  r.AddProcessed(Finished(1, SrcFetchFail));
  r.AddProcessed(Finished(3));
  EXPECT_EQ(r.ProcessedCount(), 3u);
  r.roundPersistProcessedTasks();
  EXPECT_EQ(r.ProcessedCount(), 0u);
  EXPECT_EQ(r.Snapshot().latest_index, 3);

  const std::string ok = "200-http-abc-1700000000000000000", bad = "700-http-abc-1700000000000000000";
  EXPECT_EQ(Names(dirs_[0]), (std::vector<std::string>{ok, bad}));
  // Result lines go to the first work directory only, unlike the progress file, which is written
  // to each of them.
  EXPECT_TRUE(Names(dirs_[1]).empty());
  EXPECT_EQ(Slurp(dirs_[0] + "/" + ok), Finished(2).ResultLine() + Finished(3).ResultLine());
  EXPECT_EQ(Slurp(dirs_[0] + "/" + bad), Finished(1, SrcFetchFail).ResultLine());

  // The files stay open for the run: later tasks of a code go to the same file.
  clock_.Advance(std::chrono::seconds(5));
  // The clock is now 5 seconds further on, so a file opened afresh for code 200 would get a new
  // name and raise the count to 3.
  r.AddProcessed(Finished(4));
  r.roundPersistProcessedTasks();
  EXPECT_EQ(Names(dirs_[0]).size(), 2u);
  EXPECT_EQ(Slurp(dirs_[0] + "/" + ok), Finished(2).ResultLine() + Finished(3).ResultLine() + Finished(4).ResultLine());

  // A new run starts new files.
  ProgressRecorder next(Opts());
  // The new recorder meets code 200 at the advanced time, so its file name ends in
  // 1700000005000000000 and cannot collide with the first run's.
  next.initProgresses(10);
  next.AddProcessed(Finished(5));
  next.roundPersistProcessedTasks();
  EXPECT_EQ(Names(dirs_[0]).size(), 3u);
}

TEST_F(ProgressRecorderTest, DumpWritesTheFirstRangeToEveryDirectoryOnceTaskOneIsDone) {
  ProgressRecorder r(Opts());
  r.initProgresses(4);
  r.AddProcessed(Finished(2));
  r.roundPersistProcessedTasks();
  r.roundDumpTaskProgressToFile();
  // With only task 2 done, no range starts at task 1 and latest_index is still 0. There is no
  // point to resume from, so the pass writes no file.
  EXPECT_FALSE(fs::exists(dirs_[0] + "/progresses-http-abc"));
  EXPECT_FALSE(fs::exists(dirs_[1] + "/progresses-http-abc"));

  r.AddProcessed(Finished(1));
  r.AddProcessed(Finished(4));
  r.roundPersistProcessedTasks();
  r.roundDumpTaskProgressToFile();
  CombineSortedProgress snap = r.Snapshot();
  // Tasks 1 and 2 form one range and task 4 another, as 3 is not done. The dump keeps just the
  // first, since a resumed run can only skip work that is finished without a gap.
  ASSERT_EQ(snap.Len(), 2u);
  const std::string want = base::json::Encode(snap.FirstRangeOnly());
  for (const auto& d : dirs_) {
    EXPECT_EQ(Slurp(d + "/progresses-http-abc"), want);
    EXPECT_FALSE(fs::exists(d + "/progresses-http-abc.tmp"));
  }
  EXPECT_NE(want.find(R"("latest_index":2,)"), std::string::npos);
  // The percentage follows latest_index, not the number of finished tasks: 2 of 4 gives 50.00,
  // although three tasks are done.
  EXPECT_NE(want.find(R"("done_percent":"50.00")"), std::string::npos);
  EXPECT_EQ(want.find("SK"), std::string::npos);
}

TEST_F(ProgressRecorderTest, AFailedDirectoryDoesNotStopTheOthers) {
  auto opts = Opts();
  // The missing directory stands between two good ones, so the content found in the last one shows
  // that the loop went on after the failure.
  opts.workDirs = {dirs_[0], root_ + "/gone", dirs_[1]};
  ProgressRecorder r(opts);
  base::Error err = r.writeWorkDirsFile("{}", "progresses-http-abc");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::Detail(err).find("dumpSortedProgressToFile"), std::string::npos) << errors::Detail(err);
  EXPECT_EQ(Slurp(dirs_[0] + "/progresses-http-abc"), "{}");
  EXPECT_EQ(Slurp(dirs_[1] + "/progresses-http-abc"), "{}");
}

TEST_F(ProgressRecorderTest, RestoreTakesTheLargestLatestIndex) {
  struct Case {
    int64_t first, second;  // latest_index stored in each directory; -1: no file
    int64_t wantIndex, wantCount;
  };
  const Case cases[] = {
      {7, 9, 9, 90},    // the larger wins, with its own task count
      {9, 7, 9, 90},
      {-1, -1, 0, 5},   // nothing stored: the source's count
      {0, 0, 0, 5},     // a file with latest_index 0 is no candidate
      {0, 3, 3, 30},
      {4, -1, 4, 40},
  };
  for (const auto& c : cases) {
    // Each case starts without progress files. Removing a file that does not exist is no error, so
    // the first case needs no special treatment.
    for (const auto& d : dirs_) fs::remove(d + "/progresses-http-abc");
    if (c.first >= 0) WriteProgress(dirs_[0], c.first, c.first * 10);
    if (c.second >= 0) WriteProgress(dirs_[1], c.second, c.second * 10);
    ProgressRecorder r(Opts());
    // The count given here is a fallback. With 7 and 9 stored, the restored record brings its own
    // count of 90 and the 5 is ignored.
    r.initProgresses(5);
    CombineSortedProgress p = r.Snapshot();
    EXPECT_EQ(p.latest_index, c.wantIndex) << c.first << " " << c.second;
    EXPECT_EQ(p.task_count, c.wantCount) << c.first << " " << c.second;
    if (c.wantIndex > 0) {
      EXPECT_EQ(p.latest_offset, c.wantIndex * 100);
      EXPECT_EQ(p.latest_marker, "m" + std::to_string(c.wantIndex));
      // Restored ranges go on growing.
      r.AddProcessed(Finished(c.wantIndex + 1));
      r.roundPersistProcessedTasks();
      EXPECT_EQ(r.Snapshot().latest_index, c.wantIndex + 1);
    }
  }
}

TEST_F(ProgressRecorderTest, RestoreClearsKeysAndKeepsTheTieInDirectoryOrder) {
  CombineSortedProgress a;
  a.push(Finished(1));
  // The key is set directly on the range because push strips keys from the ends it stores. Only so
  // can the file hold one for the restore to clear.
  a.progresses[0].to.dst_secret_key = "leaked";
  a.latest_marker = "first";
  std::ofstream(dirs_[0] + "/progresses-http-abc") << base::json::Encode(a);
  // Both files have latest_index 1, so the marker is the only thing that tells which directory won
  // the tie.
  a.latest_marker = "second";
  std::ofstream(dirs_[1] + "/progresses-http-abc") << base::json::Encode(a);
  ProgressRecorder r(Opts());
  r.initProgresses(1);
  CombineSortedProgress p = r.Snapshot();
  EXPECT_EQ(p.latest_marker, "first");
  EXPECT_TRUE(p.progresses.at(0).to.dst_secret_key.empty());
}

TEST_F(ProgressRecorderTest, BrokenProgressFilesEndTheProcessAtStart) {
  std::ofstream(dirs_[1] + "/progresses-http-abc");  // empty
  EXPECT_EXIT(ProgressRecorder(Opts()).initProgresses(1), ::testing::ExitedWithCode(1),
              "Scheduler initProgressesFromWorkDirs ");
  fs::remove(dirs_[1] + "/progresses-http-abc");
  // A directory under the progress file's name exists but cannot be read as a file. The empty file
  // was removed first, so this is the only fault left to report.
  fs::create_directory(dirs_[0] + "/progresses-http-abc");  // cannot be read
  EXPECT_EXIT(ProgressRecorder(Opts()).initProgresses(1), ::testing::ExitedWithCode(1),
              "Scheduler : initProgressesFromWorkDirs ");
}

TEST_F(ProgressRecorderTest, AResultFileThatCannotBeOpenedKeepsItsTasksForTheNextPass) {
  auto opts = Opts();
  opts.workDirs = {root_ + "/later"};
  ProgressRecorder r(opts);
  r.initProgresses(3);
  r.AddProcessed(Finished(1));
  r.AddProcessed(Finished(2, SrcFetchFail));
  {
    source::testing::LogCapture logs;
    r.roundPersistProcessedTasks();  // returns: nothing written, nothing lost
    EXPECT_NE(logs.text().find("failed to writeTaskStatusCode: 2 tasks kept for the next pass"), std::string::npos)
        << logs.text();
  }
  // Progress must not run ahead of the result lines. If latest_index had moved to 2 here, a
  // restart would skip both tasks although no line records them.
  EXPECT_EQ(r.ProcessedCount(), 2u);
  EXPECT_EQ(r.Snapshot().latest_index, 0);
  fs::create_directory(root_ + "/later");
  r.roundPersistProcessedTasks();
  EXPECT_EQ(r.ProcessedCount(), 0u);
  EXPECT_EQ(r.Snapshot().latest_index, 2);
  EXPECT_EQ(Names(root_ + "/later").size(), 2u);
}

TEST_F(ProgressRecorderTest, AFailedResultWriteEndsTheProcess) {
  ProgressRecorder r(Opts());
  // The link sits under the exact name the recorder will choose at the fake time. Opening it
  // succeeds and the write then fails for lack of space, so this takes the fatal path and not the
  // one that keeps tasks for the next pass.
  fs::create_symlink("/dev/full", dirs_[0] + "/200-http-abc-1700000000000000000");  // every write fails
  r.AddProcessed(Finished(1));
  EXPECT_EXIT(r.roundPersistProcessedTasks(), ::testing::ExitedWithCode(1), "failed to writeTaskStatusCode ");
  // The pass ran in the child process, so the parent's recorder still holds its task.
  EXPECT_EQ(r.ProcessedCount(), 1u);
}

TEST_F(ProgressRecorderTest, LoopsRunAPassAtOnceThenOneEveryInterval) {
  ProgressRecorder r(Opts());
  r.initProgresses(3);
  r.AddProcessed(Finished(1));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread persist([&, c = ctx] { r.persistProcessedTasks(c, std::chrono::seconds(6)); });
  std::thread dump([&, c = ctx] { r.dumpTaskProgressToFile(c, std::chrono::seconds(60)); });
  // The loops sleep on the fake clock but their threads run in real time, so their state has to be
  // polled, for about two seconds at the least before giving up.
  auto waitFor = [](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
  };
  // Two sleepers mean that both loops have finished their first pass. Advancing the clock earlier
  // could miss a loop that had not yet gone to sleep, and it would then wait for a later time.
  ASSERT_TRUE(waitFor([&] { return clock_.Sleepers() == 2; }));
  EXPECT_EQ(r.Snapshot().latest_index, 1);
  r.AddProcessed(Finished(2));
  clock_.Advance(std::chrono::seconds(6));
  // Waiting for both sleepers again makes sure the persist loop is back in its wait before the
  // clock moves on.
  ASSERT_TRUE(waitFor([&] { return r.Snapshot().latest_index == 2 && clock_.Sleepers() == 2; }));
  // The dump's first pass ran before task 2 was merged (and, depending on the threads' order,
  // before or after task 1); it has not run again.
  auto dumpedIndex = [&](const std::string& dir) -> int64_t {
    auto [p, err] = ReadProgressFile(dir + "/progresses-http-abc");
    return err ? 0 : p.latest_index;
  };
  EXPECT_LE(dumpedIndex(dirs_[0]), 1);
  // 6 and 54 seconds add up to the dump's interval of 60, so its second pass falls due now and
  // finds task 2 merged.
  clock_.Advance(std::chrono::seconds(54));
  ASSERT_TRUE(waitFor([&] { return dumpedIndex(dirs_[1]) == 2; }));
  cancel();
  persist.join();
  dump.join();
}

// The listing's failures are held to the processed set's room: a full set wakes the persist loop
// for a pass at once (the clock does not move here), and the listing waits for it; with nobody
// to make room, the wait ends with the listing's context.
TEST_F(ProgressRecorderTest, AListingFailureWaitsForRoomAndWakesThePersistLoop) {
  ProgressRecorder r(Opts());
  r.initProgresses(10);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread persist([&, c = ctx] { r.persistProcessedTasks(c, std::chrono::seconds(6)); });
  // The persist loop's first pass has to be over before tasks are added; otherwise it could take
  // them early and the counts below would vary.
  ASSERT_TRUE(source::testing::Eventually([&] { return clock_.Sleepers() == 1; }));
  EXPECT_TRUE(r.AddListingFailure(base::Context(), Finished(1, SrcFetchFail), 3));
  EXPECT_TRUE(r.AddListingFailure(base::Context(), Finished(2, SrcFetchFail), 3));
  EXPECT_EQ(r.ProcessedCount(), 2u);
  // The limit is 3, so the first two failures return at once and this one fills the set. It
  // returns only after the woken pass has emptied the set.
  EXPECT_TRUE(r.AddListingFailure(base::Context(), Finished(3, InvalidArgs), 3));
  EXPECT_EQ(r.ProcessedCount(), 0u);
  EXPECT_EQ(r.Snapshot().latest_index, 3);
  cancel();
  persist.join();

  auto [ended, end] = base::WithCancel(base::Context());
  end();
  EXPECT_TRUE(r.AddListingFailure(ended, Finished(4, SrcFetchFail), 2));  // room: nothing waits
  // Task 5 brings the set to its limit of 2 and no loop is running to empty it, so the ended
  // context decides. False reports the abandoned wait, not a lost task: it was added before the
  // wait began.
  EXPECT_FALSE(r.AddListingFailure(ended, Finished(5, SrcFetchFail), 2));
  EXPECT_EQ(r.ProcessedCount(), 2u);  // kept for a later pass
}

TEST_F(ProgressRecorderTest, CorruptProgressFilesEndTheProcessNamingFileAndFault) {
  // A valid record: tasks 1 to 3 finished, then 6 to 7.
  auto valid = [] {
    CombineSortedProgress p;
    p.task_count = 10;
    for (int64_t i : {1, 2, 3, 6, 7}) p.push(Finished(i));
    return p;
  };
  const int64_t kHuge = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::function<void(CombineSortedProgress&)> corrupt;
    const char* fault;
  };
  // Each entry damages one field, and its fault is a regular expression, hence the escaped
  // brackets. In the case near the limit, the first range already counts 3 successes, so adding
  // kHuge - 1 failures would overflow int64_t; the check has to refuse the count without relying
  // on a wrapped sum.
  const Case cases[] = {
      {"ranges out of order", [](auto& p) { std::swap(p.progresses[0], p.progresses[1]); },
       "range 2 \\(tasks 1 to 3\\): out of order"},
      {"ranges overlap", [](auto& p) { p.progresses[1].from.result.index = 3; },
       "range 2 \\(tasks 3 to 7\\): out of order"},
      {"end before start", [](auto& p) { p.progresses[1].to.result.index = 5; }, "ends before it starts"},
      {"negative latest_index", [](auto& p) { p.latest_index = -3; }, "latest_index -3 out of range"},
      {"huge latest_index", [&](auto& p) { p.latest_index = kHuge; }, "latest_index [0-9]+ out of range"},
      {"huge index", [&](auto& p) { p.progresses[1].to.result.index = kHuge; }, "index out of range"},
      {"negative index", [](auto& p) { p.progresses[0].from.result.index = -1; }, "index out of range"},
      {"negative task_count", [](auto& p) { p.task_count = -1; }, "task_count -1 out of range"},
      {"count near the limit", [&](auto& p) { p.progresses[0].statuses[FailedStatus] = kHuge - 1; },
       "more than the range holds"},
      {"negative count", [](auto& p) { p.progresses[0].statuses[FailedStatus] = -1; }, "more than the range holds"},
  };
  const std::string path = dirs_[0] + "/progresses-http-abc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh valid record for each case keeps one fault from hiding behind another.
    CombineSortedProgress p = valid();
    c.corrupt(p);
    std::ofstream(path, std::ios::trunc) << base::json::Encode(p);
    EXPECT_EXIT(ProgressRecorder(Opts()).initProgresses(10), ::testing::ExitedWithCode(1),
                "progress file " + path + " is damaged: .*" + c.fault);
  }
  // The valid record restores as stored.
  std::ofstream(path, std::ios::trunc) << base::json::Encode(valid());
  ProgressRecorder r(Opts());
  r.initProgresses(10);
  // Comparing the encoded text covers the whole record, including the second range 6-7 beyond the
  // gap.
  EXPECT_EQ(base::json::Encode(r.Snapshot()), base::json::Encode(valid()));
}

}  // namespace
}  // namespace vamu::model
