#include "vamuimport/source/local.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source_test_util.h"
#include "vamuimport/source/factory.h"
#include "vamuimport/source/local_walk.h"

namespace vamu::source {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::seconds;
using testing::LogCapture;
using testing::MakeTooDeepChain;
using testing::PopN;
using testing::WaitForSleeper;
using testing::TempDir;

std::vector<std::string> Keys(const std::vector<model::TaskInfo>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.result.key);
  return out;
}

model::Src LocalSrc(const std::string& root) {
  model::Src src;
  src.src_type = "local";
  src.src_prefix = root;
  return src;
}

// Lists a local source once from the marker and returns the tasks.
std::vector<model::TaskInfo> ListOnce(const model::Src& src, const std::string& marker, int64_t index = 0) {
  auto local = NewLocal(src);
  local->CheckSource();
  auto q = std::make_shared<TaskQueue>(100);
  local->ListSource(0, index, marker, false, {}, q);
  return PopN(*q);
}

void SetMtime(const std::string& path, base::Time t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t.Unix();
  ts[0].tv_nsec = ts[1].tv_nsec = t.Nanosecond();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(CompareWalkOrder, ComponentByComponent) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  const Case cases[] = {
      {"a/x", "a-b", -1},    // byte order would put a-b first
      {"a", "a/x", -1},      // a directory before its entries
      {"a/x", "a/x/y", -1},  //
      {"a/x", "a/x", 0},
      {"ab", "a/x", 1},
      {"r/a.b/c", "r/a/z", 1},
      {"\xc3\xa9", "z", 1},  // bytes compare unsigned
      {"", "a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int got = CompareWalkOrder(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    EXPECT_EQ((CompareWalkOrder(c.b, c.a) > 0) - (CompareWalkOrder(c.b, c.a) < 0), -c.sign);
  }
}

TEST(ParseSrcPrefix, DirectoryWords) {
  EXPECT_EQ(parseSrcPrefix("/data/a/"), "root-data-a-dir");
  EXPECT_EQ(parseSrcPrefix("/"), "root-dir");
  EXPECT_EQ(parseSrcPrefix("data/in/"), "root-data-in-dir");
  EXPECT_EQ(parseSrcPrefix("/data//a/"), "root-data-a-dir");
  EXPECT_EQ(parseSrcPrefix("C:/data/"), "root-C:-data-dir");
  EXPECT_EQ(parseSrcPrefix("C:/data/", "windows"), "root-C-data-dir");
}

// root/ a/x, a-b, e/ (empty), linkdir -> a, m.txt, n.txt, sub/y.txt, x.txt, z/q.txt
class LocalTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("a/x", "xx");
    dir_.Write("a-b", "abc");
    dir_.Mkdir("e");
    ASSERT_EQ(::symlink("a", dir_.path("linkdir").c_str()), 0);
    dir_.Write("m.txt", "m");
    dir_.Write("n.txt", "nn");
    dir_.Write("sub/y.txt", "yyy");
    dir_.Write("x.txt", "x");
    dir_.Write("z/q.txt", "q");
  }
  TempDir dir_;
};

TEST_F(LocalTree, WalksInDirectoryOrderWithoutFollowingLinks) {
  LogCapture logs;
  auto tasks = ListOnce(LocalSrc(dir_.root()), "", 10);
  const std::vector<std::string> want = {"a/x", "a-b", "linkdir", "m.txt", "n.txt", "sub/y.txt", "x.txt", "z/q.txt"};
  EXPECT_THAT(Keys(tasks), ElementsAreArray(want));
  for (size_t i = 0; i < tasks.size(); ++i) {
    const auto& r = tasks[i].result;
    EXPECT_EQ(r.index, 11 + static_cast<int64_t>(i));
    EXPECT_EQ(r.local_path, dir_.root() + want[i]);
    EXPECT_EQ(r.list_marker, r.local_path);
    EXPECT_TRUE(tasks[i].last_scan_time.IsZero());
  }
  EXPECT_EQ(tasks[0].result.size, 2);
  EXPECT_EQ(tasks[2].result.size, 1);  // the link itself: its target "a"
  EXPECT_THAT(logs.text(), HasSubstr("Scheduler ListSource from dir :" + dir_.root() +
                                     " start from index : 10, marker: ,isIncremental false"));
  EXPECT_THAT(logs.text(), HasSubstr("the listing has ended: its last task is task 18"));
}

// A link to a file is listed with the file's size, which the worker then reads through it; a
// link to nothing, or to a directory, is listed as itself.
TEST(LocalSource, LinksToFilesAreListedWithTheFileSize) {
  TempDir dir;
  dir.Write("f", "five!");
  dir.Mkdir("d");
  ASSERT_EQ(::symlink("f", dir.path("link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.path("nothing").c_str()), 0);
  ASSERT_EQ(::symlink("d", dir.path("to-dir").c_str()), 0);
  auto tasks = ListOnce(LocalSrc(dir.root()), "", 0);
  EXPECT_THAT(Keys(tasks), ElementsAreArray({"f", "link", "nothing", "to-dir"}));
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[1].result.size, 5);
  EXPECT_EQ(tasks[2].result.size, 7);  // the length of "missing"
  EXPECT_EQ(tasks[3].result.size, 1);  // the length of "d"
}

TEST_F(LocalTree, ResumesAfterTheMarkerInWalkOrder) {
  struct Case {
    std::string marker;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"a/x", {"a-b", "linkdir", "m.txt", "n.txt", "sub/y.txt", "x.txt", "z/q.txt"}},
      {"m.txt", {"n.txt", "sub/y.txt", "x.txt", "z/q.txt"}},
      {"sub/y.txt", {"x.txt", "z/q.txt"}},
      {"sub/gone.txt", {"sub/y.txt", "x.txt", "z/q.txt"}},  // a marker whose file was removed
      {"z/q.txt", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    EXPECT_THAT(Keys(ListOnce(LocalSrc(dir_.root()), dir_.root() + c.marker)), ElementsAreArray(c.keys));
  }
}

TEST_F(LocalTree, IgnoreDirKeysAreBaseNames) {
  dir_.Write("b/y.txt", "y");
  model::Src src = LocalSrc(dir_.root());
  src.ignore_dir = true;
  auto keys = Keys(ListOnce(src, dir_.root() + "a-b"));
  EXPECT_THAT(keys, ElementsAreArray({"y.txt", "linkdir", "m.txt", "n.txt", "y.txt", "x.txt", "q.txt"}));
}

// What a listing gave out, in the order of task numbers: its tasks and the failures it recorded
// ("code key: reason" for those).
struct Listed {
  std::mutex mu;
  std::map<int64_t, std::string> byIndex;
  ListingHooks Hooks() {
    ListingHooks h;
    h.failed = [this](const base::Context&, model::TaskInfo t, int code, std::string reason) {
      std::lock_guard g(mu);
      byIndex[t.result.index] = std::to_string(code) + " " + t.result.key + ": " + reason;
      return true;
    };
    return h;
  }
  void Add(const std::vector<model::TaskInfo>& tasks) {
    std::lock_guard g(mu);
    for (const auto& t : tasks) byIndex[t.result.index] = t.result.key;
  }
  std::vector<std::string> InOrder() {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& [i, what] : byIndex) out.push_back(what);
    return out;
  }
};

// Runs the rest of a scope as an ordinary user when the test runs as root, for whom no mode
// keeps a directory shut. held() is false when that could not be done (no right to change ids).
class AsOrdinaryUser {
 public:
  AsOrdinaryUser() : root_(::geteuid() == 0) {
    if (root_ && (::setegid(65534) != 0 || ::seteuid(65534) != 0)) {
      (void)::setegid(0);
      root_ = held_ = false;
    }
  }
  ~AsOrdinaryUser() {
    if (root_) {
      EXPECT_TRUE(::seteuid(0) == 0 && ::setegid(0) == 0);
    }
  }
  bool held() const { return held_; }

 private:
  bool root_;
  bool held_ = true;
};

// chmod as the file's owner: as root again for the moment, when AsOrdinaryUser holds.
void ChmodAsOwner(const std::string& path, mode_t mode) {
  const uid_t was = ::geteuid();
  const bool dropped = was != 0 && ::getuid() == 0;
  if (dropped) ASSERT_EQ(::seteuid(0), 0);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  if (dropped) ASSERT_EQ(::seteuid(was), 0);
}

// Paths the walk cannot read or cannot make keys of are failed tasks in walk order, each with
// its path and reason; the walk goes on, and a walk resumed at such a path does not record it
// again.
TEST(LocalWalk, PathsItCannotTakeAreFailedTasksInWalkOrder) {
  TempDir dir;
  dir.Write("a.txt", "a");
  dir.Write("closed/in.txt", "in");
  MakeTooDeepChain(dir, "deep");
  dir.Write("y4\xff\xfe", "1");  // two names that no key can hold, and that would read alike
  dir.Write("y4\xfe\xff", "2");
  dir.Write("zz.txt", "z");
  // An ordinary user (as which the listing runs when the test is root) reaches the tree.
  std::filesystem::permissions(dir.root(), std::filesystem::perms::all, std::filesystem::perm_options::add);
  ASSERT_EQ(::chmod(dir.path("closed").c_str(), 0), 0);

  Listed listed;
  {
    LogCapture logs;
    AsOrdinaryUser user;
    if (!user.held()) GTEST_SKIP() << "cannot run the listing as an ordinary user";
    auto local = NewLocal(LocalSrc(dir.root()));
    local->UseListingHooks(listed.Hooks());
    local->CheckSource();
    auto q = std::make_shared<TaskQueue>(100);
    local->ListSource(0, 0, "", false, {}, q);
    listed.Add(PopN(*q));
    EXPECT_THAT(logs.text(), HasSubstr("An error :open " + dir.path("closed") + ": permission denied"));
    EXPECT_THAT(logs.text(), HasSubstr("the listing has ended: its last task is task 6"));
  }
  const auto got = listed.InOrder();
  ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "a.txt");
  EXPECT_EQ(got[1], "700 closed: open " + dir.path("closed") + ": permission denied");
  EXPECT_THAT(got[2], AllOf(StartsWith("700 deep/dddd"), HasSubstr(": lstat " + dir.path("deep/ddd")),
                            EndsWith(": file name too long")));
  EXPECT_EQ(got[3], "400 y4\\xfe\\xff: file name is not valid UTF-8");
  EXPECT_EQ(got[4], "400 y4\\xff\\xfe: file name is not valid UTF-8");
  EXPECT_EQ(got[5], "zz.txt");

  // Resumed at the closed directory once it can be read: its files, and no second failure.
  ASSERT_EQ(::chmod(dir.path("closed").c_str(), 0755), 0);
  Listed resumed;
  auto local = NewLocal(LocalSrc(dir.root()));
  local->UseListingHooks(resumed.Hooks());
  auto q = std::make_shared<TaskQueue>(100);
  local->ListSource(0, 2, dir.path("closed"), false, {}, q);
  resumed.Add(PopN(*q));
  EXPECT_THAT(resumed.InOrder(),
              ElementsAreArray(std::vector<std::string>{"closed/in.txt", got[2], got[3], got[4], "zz.txt"}));
  ASSERT_EQ(std::system(("rm -rf " + dir.path("deep")).c_str()), 0);
}

// A rescan pass lists what the previous pass could not read, whatever its time: a directory
// that has become readable is listed whole, though its files are older than the pass.
TEST(LocalRescan, ADirectoryThatBecameReadableIsListedWhole) {
  TempDir dir;
  base::FakeClock clock;
  const base::Time old = base::Time::FromUnixNano(base::Time::Now(clock).UnixNano() - 1);
  dir.Write("closed/in.txt", "in");
  dir.Write("x.txt", "x");
  SetMtime(dir.path("closed/in.txt"), old);
  SetMtime(dir.path("x.txt"), old);
  std::filesystem::permissions(dir.root(), std::filesystem::perms::all, std::filesystem::perm_options::add);
  ASSERT_EQ(::chmod(dir.path("closed").c_str(), 0), 0);

  model::Src src = LocalSrc(dir.root());
  src.is_incremental = true;
  src.incremental_mode_interval = 900;
  Listed listed;
  AsOrdinaryUser user;
  if (!user.held()) GTEST_SKIP() << "cannot run the listing as an ordinary user";
  auto local = NewLocal(src);
  local->UseClock(clock);
  local->UseListingHooks(listed.Hooks());
  local->CheckSource();
  auto q = std::make_shared<TaskQueue>(100);
  local->ListSource(0, 0, "", false, {}, q);
  listed.Add(PopN(*q, 1));
  WaitForSleeper(clock);
  ChmodAsOwner(dir.path("closed"), 0755);
  clock.Advance(seconds(900));
  listed.Add(PopN(*q, 1));  // closed/in.txt; x.txt is older than the pass
  WaitForSleeper(clock);
  clock.Advance(seconds(900));
  WaitForSleeper(clock);  // the third pass lists nothing: both files are old
  EXPECT_THAT(listed.InOrder(),
              ElementsAreArray(std::vector<std::string>{
                  "700 closed: open " + dir.path("closed") + ": permission denied", "x.txt", "closed/in.txt"}));
  EXPECT_EQ(q->size(), 0u);
}

TEST(LocalRescan, ListsFilesModifiedSinceThePreviousPassBegan) {
  TempDir dir;
  base::FakeClock clock;
  const base::Time t0 = base::Time::Now(clock);
  dir.Write("old", "o");
  dir.Write("exact", "e");
  dir.Write("new", "n");
  SetMtime(dir.path("old"), base::Time::FromUnixNano(t0.UnixNano() - 1));
  SetMtime(dir.path("exact"), t0);
  SetMtime(dir.path("new"), base::Time::FromUnixNano(t0.UnixNano() + 3600'000'000'000));

  model::Src src = LocalSrc(dir.root());
  src.is_incremental = true;
  src.incremental_mode_interval = 900;
  auto local = NewLocal(src);
  local->UseClock(clock);
  local->CheckSource();
  auto q = std::make_shared<TaskQueue>(100);
  local->ListSource(0, 0, "", false, {}, q);

  auto first = PopN(*q, 3);
  EXPECT_THAT(Keys(first), ElementsAreArray({"exact", "new", "old"}));
  EXPECT_EQ(first[0].last_scan_time, t0);
  EXPECT_FALSE(first[0].first_all_scan_done);
  WaitForSleeper(clock);
  clock.Advance(seconds(900));

  auto second = PopN(*q, 2);
  EXPECT_THAT(Keys(second), ElementsAreArray({"exact", "new"}));
  EXPECT_EQ(second[1].result.index, 5);
  EXPECT_TRUE(second[1].first_all_scan_done);
  EXPECT_EQ(second[1].last_scan_time, t0);
  EXPECT_FALSE(q->closed());
}

TEST(LocalSource, EigenvalueTaskCountAndFactory) {
  TempDir dir;
  model::Src src = LocalSrc(dir.root());
  src.src_objects_count = 42;
  std::unique_ptr<Source> s = New(src);
  s->CheckSource();
  EXPECT_EQ(s->GetEigenvalue(), "local-" + parseSrcPrefix(dir.root()));
  EXPECT_EQ(s->GetProgressFileName("progresses"), "progresses-local-" + parseSrcPrefix(dir.root()));
  EXPECT_EQ(s->GetSourceBucket(), "");
  EXPECT_EQ(s->GetTaskCount().value, 42);

  src.src_objects_count = 0;
  EXPECT_EQ(base::ErrText(New(src)->GetTaskCount().err), "src_objects_count should not be 0");

  model::Src unknown = src;
  unknown.src_type = "Local";
  EXPECT_THROW(New(unknown), log::PanicError);
}

TEST(LocalSource, KeyFileTakesThePlaceOfTheWalk) {
  TempDir dir;
  dir.Write("on-disk.txt", "ignored");
  std::string keys = dir.Write("keys/list", R"({"key":"k1","local_path":"/elsewhere/k1"})" "\n");
  model::Src src = LocalSrc(dir.root());
  src.key_file = keys;
  auto local = NewLocal(src);
  local->CheckSource();
  auto [count, err] = local->GetTaskCount();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(local->GetEigenvalue(), "local-" + parseSrcPrefix(dir.root()) + "-file-08167e9478731de01d26972777b7ec4f");
  auto q = std::make_shared<TaskQueue>(10);
  local->ListSource(0, 0, "", false, {}, q);
  auto tasks = PopN(*q);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].result.local_path, "/elsewhere/k1");  // recorded as given
}

TEST(LocalSourceDeathTest, SettingsFaultsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  struct Case {
    std::string prefix;
    std::string message;
  };
  const Case cases[] = {
      {"", "src_type is local but no src_prefix in conf file"},
      {dir.path("a"), "src_type is local but src_prefix is invalid"},
      {dir.path("missing/"), "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EXIT(NewLocal(LocalSrc(c.prefix))->CheckSource(), ::testing::ExitedWithCode(1), HasSubstr(c.message));
  }
  model::Src src = LocalSrc(dir.root());
  src.incremental_mode_interval = 600;  // checked even without rescans
  EXPECT_EXIT(NewLocal(src), ::testing::ExitedWithCode(1),
              HasSubstr("incremental_mode_interval should not less than 900 second"));
}

}  // namespace
}  // namespace vamu::source
