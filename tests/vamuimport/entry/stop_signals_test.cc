#include "vamuimport/entry/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vamu::entry {
namespace {

// In a child process: the first signal runs onStop and leaves the process running (the main
// thread stays busy "stopping"); a second one ends it at once.
[[noreturn]] void SignalTwice(int first, int second) {
  BlockStopSignals();
  static std::atomic<int> got{0};
  std::thread busy([] { std::this_thread::sleep_for(std::chrono::seconds(30)); });  // a thread of the program
  WatchStopSignals([](int signo) { got = signo; });
  ::kill(::getpid(), first);
  while (got.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (got.load() != first) std::_Exit(2);
  ::kill(::getpid(), second);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::_Exit(3);
}

TEST(StopSignalsDeathTest, TheFirstSignalStopsAndASecondEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignalTwice(SIGTERM, SIGTERM), ::testing::ExitedWithCode(128 + SIGTERM),
              "received SIGTERM while stopping: exiting at once");
  EXPECT_EXIT(SignalTwice(SIGINT, SIGINT), ::testing::ExitedWithCode(128 + SIGINT),
              "received SIGINT: stopping \\(a second SIGTERM or SIGINT ends the process at once\\)");
  EXPECT_EXIT(SignalTwice(SIGINT, SIGTERM), ::testing::ExitedWithCode(128 + SIGTERM), "received SIGTERM while");
}

// In a child process that starts with SIGINT and SIGTERM ignored, as a shell without job
// control starts a background job: SIGINT stays ignored (it never reaches the watcher, which
// would take it before the SIGTERM that follows) and SIGTERM still stops.
[[noreturn]] void StartedWithBothIgnored() {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  BlockStopSignals();
  static std::atomic<int> got{0};
  WatchStopSignals([](int signo) { got = signo; });
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  while (got.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::_Exit(got.load() == SIGTERM ? 0 : 2);
}

TEST(StopSignalsDeathTest, AnInheritedIgnoredSigintStaysIgnoredAndSigtermStillStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartedWithBothIgnored(), ::testing::ExitedWithCode(0), "received SIGTERM: stopping");
}

}  // namespace
}  // namespace vamu::entry
