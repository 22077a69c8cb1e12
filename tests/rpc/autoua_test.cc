/*
 * Checks how the program's User-Agent text is built and kept. The first tests cover the two words
 * at its front, the program name and the version word, the next covers the whole line, and the
 * last follows the line through the process-wide agent that Startup sets and its timer sets again.
 * That last test runs on a fake clock, so the one-second wait takes no real time.
 */
#include "rpc/autoua/autoua.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "rpc/rpc/user_agent.h"

namespace vamu::autoua {
namespace {

TEST(AutoUA, ProgramName) {
  // Trailing and doubled slashes are dropped before the last path element is taken, so
  // "./bin//x//" gives "x"; a path of slashes alone gives "/", and an empty one ".".
  const struct {
    const char* arg0;
    const char* want;
  } cases[] = {{"/usr/local/bin/vamuimport", "vamuimport"}, {"/usr/local/bin/vamuimport/", "vamuimport"},
               {"vamuimport", "vamuimport"},                {"./bin//x//", "x"},
               {"///", "/"},                                {"", "."}};
  for (const auto& c : cases) EXPECT_EQ(program(c.arg0), c.want) << c.arg0;
}

TEST(AutoUA, VersionWord) {
  const std::string file = ::testing::TempDir() + "autoua_program";
  { std::ofstream(file) << "program bytes"; }
  // The first word is cut to ten characters. "develop" and an empty version take ten characters
  // derived from the file instead, so both rows expect the same value.
  const struct {
    const char* version;
    std::string want;
  } cases[] = {
      {"vamuimport version v2", "vamuimport"},
      {"  abcdefghijklmn more", "abcdefghij"},
      {"short a b c d e", "short"},
      {"\tdevelop x", "7cd5888b08"},
      {"", "7cd5888b08"},
  };
  for (const auto& c : cases) EXPECT_EQ(programVersion(c.version, file), c.want) << c.version;
  // Without a readable file there is nothing to derive the word from, and "_" stands in for it.
  EXPECT_EQ(programVersion("develop", file + ".missing"), "_");
}

TEST(AutoUA, TextForm) {
  const std::string ua = Text("/opt/bin/vamuimport", "vamuimport version v2.2.0");
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  const std::string prefix = "vamuimport/vamuimport (linux/";
  EXPECT_EQ(ua.substr(0, prefix.size()), prefix) << ua;
  EXPECT_NE(ua.find("; "), std::string::npos);
  const std::string tail = std::string(") ") + host + "/" + std::to_string(getpid());
  ASSERT_GE(ua.size(), tail.size());
  EXPECT_EQ(ua.substr(ua.size() - tail.size()), tail) << ua;
}

// A text written by another start-up step within the first second is replaced when the timer
// fires.
TEST(AutoUA, TimerRestoresOnce) {
  base::FakeClock clock;
  std::thread timer = Startup("/opt/bin/prog", clock);
  const std::string ua = rpc::GetUserAgent();
  EXPECT_EQ(ua.substr(0, 5), "prog/");
  // The timer thread may not be asleep yet; the loop below waits for it, because an Advance made
  // before the sleep began could leave it waiting and join would hang.
  rpc::SetUserAgent("Other/7.1.0");
  while (clock.Sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock.Advance(std::chrono::seconds(1));
  timer.join();
  EXPECT_EQ(rpc::GetUserAgent(), ua);
}

}  // namespace
}  // namespace vamu::autoua
