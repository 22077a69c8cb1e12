#include "vamuimport/model/result_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vamuimport/model/progress_recorder.h"

namespace vamu::model {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ResultFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/results-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  ResultFiles::Options Opts(size_t maxOpen) {
    return ResultFiles::Options{dir_, [] { return std::string("eig"); }, &clock_, maxOpen};
  }

  base::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  std::string dir_;
};

TEST_F(ResultFilesTest, FewFilesOpenAndAClosedOneIsAppendedToUnderItsName) {
  ResultFiles files(Opts(2));
  bool opened = false;
  const size_t before = OpenDescriptors();
  for (int round = 0; round < 3; ++round) {
    for (int code : {200, 700, 701, 614}) {
      clock_.Advance(std::chrono::seconds(1));
      ASSERT_EQ(files.Append(code, std::to_string(code) + "/" + std::to_string(round) + "\n", &opened), nullptr);
      EXPECT_TRUE(opened);
      EXPECT_LE(files.OpenCount(), 2u);
    }
  }
  EXPECT_EQ(OpenDescriptors(), before + 2);
  ASSERT_EQ(files.Sync(), nullptr);
  // Each code has one file, named when first met, holding its lines in order.
  EXPECT_EQ(files.PathOf(200), dir_ + "/200-eig-1700000001000000000");
  EXPECT_EQ(files.PathOf(614), dir_ + "/614-eig-1700000004000000000");
  EXPECT_EQ(files.PathOf(599), "");
  size_t names = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++names;
  EXPECT_EQ(names, 4u);
  EXPECT_EQ(Slurp(files.PathOf(701)), "701/0\n701/1\n701/2\n");
}

TEST_F(ResultFilesTest, AFileThatCannotBeOpenedWritesNothing) {
  ResultFiles files(Opts(4));
  bool opened = true;
  fs::create_directory(dir_ + "/200-eig-1700000000000000000");  // the name is taken by a directory
  base::Error err = files.Append(200, "line\n", &opened);
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(opened);
  EXPECT_EQ(files.OpenCount(), 0u);
  fs::remove(dir_ + "/200-eig-1700000000000000000");
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(files.Append(200, "line\n", &opened), nullptr);  // the same name, tried again
  EXPECT_TRUE(opened);
  EXPECT_EQ(Slurp(dir_ + "/200-eig-1700000000000000000"), "line\n");
}

// With every file open and a single descriptor to spare (run in a child process, which it
// ends): a new code's file is still made and written, as the least recently used file is closed
// before it is opened (making the file takes a descriptor, flushing its directory another).
void NewCodeWithOneSpareDescriptor(const std::string& dir, base::Clock* clock) {
  ResultFiles files(ResultFiles::Options{dir, [] { return std::string("eig"); }, clock, MaxOpenResultFiles});
  bool opened = false;
  for (int code = 100; code < 100 + static_cast<int>(MaxOpenResultFiles); ++code) {
    if (files.Append(code, std::to_string(code) + "\n", &opened)) std::_Exit(2);
  }
  // Every descriptor number up to the highest in use is taken, then the limit leaves one more.
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::_Exit(3);
    if (fd > highest) {
      ::close(fd);
      break;
    }
  }
  rlimit old{};
  if (getrlimit(RLIMIT_NOFILE, &old) != 0) std::_Exit(4);
  rlimit low{static_cast<rlim_t>(highest) + 2, old.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(4);
  const int code = 100 + static_cast<int>(MaxOpenResultFiles);
  if (files.Append(code, "new\n", &opened) || !opened || files.Sync()) std::_Exit(5);
  // The check reads the files back with room again (a sanitizer's runtime needs descriptors too).
  if (setrlimit(RLIMIT_NOFILE, &old) != 0) std::_Exit(4);
  std::_Exit(Slurp(files.PathOf(code)) == "new\n" && Slurp(files.PathOf(100)) == "100\n" ? 0 : 6);
}

TEST_F(ResultFilesTest, ANewFileNeedsNoDescriptorBeyondTheOpenOnes) {
  EXPECT_EXIT(NewCodeWithOneSpareDescriptor(dir_, &clock_), ::testing::ExitedWithCode(0), "");
}

// The scheduler's persist pass under a low descriptor limit (run in a child process, which it
// ends): two rounds of tasks with each of the 900 status codes, every one written to its file.
void PersistEveryCodeWithFewDescriptors(const std::string& dir, base::Clock* clock) {
  rlimit low{OpenDescriptors() + 24, OpenDescriptors() + 24};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(3);
  ProgressRecorder::Options o;
  o.workDirs = {dir};
  o.progressFileName = [] { return std::string("progresses-eig"); };
  o.eigenvalue = [] { return std::string("eig"); };
  o.clock = clock;
  ProgressRecorder r(o);
  r.initProgresses(1800);
  for (int pass = 0; pass < 2; ++pass) {
    for (int code = 100; code <= 999; ++code) {
      TaskInfo t;
      t.result.index = pass * 900 + code - 99;
      t.status = FailedStatus;
      t.status_code = code;
      r.AddProcessed(t);
    }
    r.roundPersistProcessedTasks();
  }
  size_t names = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++names;
  std::_Exit(r.ProcessedCount() == 0 && r.Snapshot().latest_index == 1800 && names == 900 ? 0 : 2);
}

TEST_F(ResultFilesTest, ManyStatusCodesDoNotExhaustDescriptors) {
  EXPECT_EXIT(PersistEveryCodeWithFewDescriptors(dir_, &clock_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vamu::model
