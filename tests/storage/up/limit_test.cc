/*
 * Holds both tokens of a blocking count limiter, shows that a third acquire waits until one is
 * released, and checks that a surplus release leaves the running count at zero.
 */
#include "storage/limit/limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vamu::limit {
namespace {

TEST(BlockingCountLimit, AcquireWaitsForARelease) {
  BlockingCountLimit l(2);
  EXPECT_EQ(l.Acquire(""), nullptr);
  EXPECT_EQ(l.Acquire("ignored"), nullptr);
  EXPECT_EQ(l.Running(), 2);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_EQ(l.Acquire(""), nullptr);
    got = true;
  });
  // An acquire that wrongly returned at once would set got within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);  // no token left
  l.Release("");
  waiter.join();
  EXPECT_TRUE(got);
  l.Release("");
  l.Release("");
  l.Release("");  // one more than was taken: ignored
  EXPECT_EQ(l.Running(), 0);
}

}  // namespace
}  // namespace vamu::limit
