/*
 * Exercises the logger from line layout and file name shortening to level filtering and the calls
 * that throw or exit. Output is collected in a string by an in-memory writer, installed either in
 * a local logger or in the shared one. The shared logger is global state, so its output and level
 * are put back after each test that captures it.
 */
#include "foundation/log/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace vamu::log {
namespace {

class StringWriter : public base::Writer {
 public:
  base::IoResult Write(std::span<const char> d) override {
    s.append(d.data(), d.size());
    // Counting calls lets a test prove that a line goes out in a single write.
    ++writes;
    return {d.size(), nullptr};
  }
  std::string s;
  int writes = 0;
};

struct Capture {
  Capture() { Std().SetOutput(&w); }
  ~Capture() {
    Std().SetOutput(nullptr);
    // The logger keeps a pointer to its writer, so the replacement is static and outlives this
    // object, whose own writer is about to be destroyed.
    static FdWriter err(2);
    Std().SetOutput(&err);
    Std().SetOutputLevel(Linfo);
  }
  StringWriter w;
};

TEST(LogTest, LineFormat) {
  StringWriter w;
  Logger l(&w, "", Ldefault);
  base::SourceLocation loc = base::SourceLocation::current();
  l.Output("abc", Linfo, loc, "hello");
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[abc\]\[INFO\] \S+log_test\.cc:\d+: hello\n$)");
  EXPECT_TRUE(std::regex_match(w.s, re)) << w.s;
  w.s.clear();
  // A message that already ends in a newline does not get a second one.
  l.Output("", Lwarn, loc, "x\n");
  EXPECT_TRUE(std::regex_match(w.s, std::regex(R"(^\S+ \S+ \[WARN\] \S+: x\n$)"))) << w.s;
  w.s.clear();
  l.Output("", Lerror, loc, "");
  EXPECT_EQ(w.s.back(), '\n');
  EXPECT_EQ(w.s.substr(w.s.size() - 3), ": \n");
  EXPECT_EQ(w.writes, 3);
  EXPECT_EQ(l.Stat(Linfo), 1u);
}

TEST(LogTest, ShortFileRules) {
  struct Case {
    int flag;
    const char* file;
    const char* want;
  } cases[] = {
      {Lshortfile | Lmodule, "/a/src/b/src/c/x.cc", "c/x.cc"},
      {Lshortfile | Lmodule, "/a/b/x.cc", "/a/b/x.cc"},
      {Lshortfile, "/a/src/b/x.cc", "x.cc"},
      {Lshortfile, "x.cc", "x.cc"},
      {Llongfile, "/a/src/b/x.cc", "/a/src/b/x.cc"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortFileName(c.file, c.flag), c.want) << c.file;
}

TEST(LogTest, LevelFilterSkipsFormatting) {
  Capture cap;
  SetOutputLevel(Linfo);
  Debug("never");
  Debugf("never {}", 1);
  EXPECT_EQ(cap.w.s, "");
  SetOutputLevel(Lerror);
  Warn("dropped");
  EXPECT_EQ(cap.w.s, "");
  Error("kept", 1, "x");
  EXPECT_NE(cap.w.s.find("[ERROR]"), std::string::npos);
  EXPECT_NE(cap.w.s.find(": kept 1 x\n"), std::string::npos) << cap.w.s;
}

TEST(LogTest, PanicWritesThenThrows) {
  Capture cap;
  try {
    Panic("a", 1, 2, "b");
    FAIL();
  } catch (const PanicError& e) {
    // A space is put only between two neighbours that are both not strings, so "a", 1, 2, "b"
    // becomes a1 2b.
    EXPECT_STREQ(e.what(), "a1 2b");
  }
  EXPECT_NE(cap.w.s.find("[PANIC]"), std::string::npos);
  EXPECT_NE(cap.w.s.find(": a1 2b\n"), std::string::npos);
}

TEST(LogDeathTest, FatalWritesAndExits) {
  // The statement runs in a child process, so neither the exit nor a level changed there affects
  // the other tests. The pattern is matched against its standard error.
  EXPECT_EXIT(Fatal("a", 1), testing::ExitedWithCode(1), "\\[FATAL\\] .*: a1\n");
  EXPECT_EXIT(Fatalln("a", 1), testing::ExitedWithCode(1), "\\[FATAL\\] .*: a 1\n");
  EXPECT_EXIT(Fatalf("bad {}", std::string("k")), testing::ExitedWithCode(1), ": bad k\n");
  // Written even when the level is above fatal.
  EXPECT_EXIT((SetOutputLevel(6), Fatal("quiet")), testing::ExitedWithCode(1), "quiet");
}

}  // namespace
}  // namespace vamu::log
