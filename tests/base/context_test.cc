/*
 * Checks how contexts end and how that reaches the code waiting on them. Cancellation and
 * deadlines pass from parent to child, while values are visible only from the context that carries
 * them downwards. The waiting tests use real time with wide margins, and the last one uses a
 * FakeClock whose sleepers move when the test advances it.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"

namespace vamu::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenAndValuesAreInherited) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), nullptr);
  auto [parent, cancel] = WithCancel(bg);
  // The address of this variable is the key, so its value does not matter. Being static gives it
  // one fixed address.
  static const int key = 0;
  Context withValue = WithValue(parent, &key, std::make_shared<const std::string>("v"));
  auto [child, cancelChild] = WithCancel(withValue);
  EXPECT_EQ(*child.ValueAs<std::string>(&key), "v");
  EXPECT_EQ(parent.Value(&key), nullptr);
  cancel();
  EXPECT_TRUE(withValue.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrCanceled());
  // On an ended context OnDone registers nothing and says so with an empty result, so a caller
  // must handle that case itself.
  EXPECT_FALSE(child.OnDone([] {}).has_value());
  cancelChild();  // idempotent
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancelLate();
}

TEST(ContextTest, DeadlineEndsWaits) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  CancelGuard guard(cancel);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  // The predicate stays false, so the deadline alone can end this wait.
  EXPECT_FALSE(ctx.Wait(cv, lk, [] { return false; }));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  // A child cannot outlive its parent: asking for an hour under an expired context gives one that
  // has already ended, with the parent's error.
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());
  cancelChild();
}

TEST(ContextTest, EndedContextsLeaveTheDeadlineQueue) {
  // Compared with the count at the start and not with zero, because the queue is shared by the
  // whole process.
  size_t before = ctx_detail::PendingDeadlines();
  for (int i = 0; i < 100; ++i) {
    auto [ctx, cancel] = WithTimeout(Context(), 1h);
    auto [child, cancelChild] = WithCancel(ctx);  // inherits the deadline
    cancel();  // ends both
    EXPECT_TRUE(child.Done());
    cancelChild();
  }
  EXPECT_EQ(ctx_detail::PendingDeadlines(), before);
}

TEST(ContextTest, CancelWakesSleeperFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  t.join();
}

TEST(ContextTest, FakeClockSleepsUntilAdvanced) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.Sleep(Context(), 5s));
    woke = true;
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  auto before = clock.Now();
  clock.Advance(4s);
  // Gives a sleeper that was wrongly released at four of its five seconds real time to set woke.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.Sleepers(), 1);
  // Released by the Advance, the sleeper is no longer parked, whether or not it has run yet.
  clock.Advance(1s);
  EXPECT_EQ(clock.Sleepers(), 0);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now() - before, 5s);

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(clock.Sleep(ctx, 1s));
}

}  // namespace
}  // namespace vamu::base
