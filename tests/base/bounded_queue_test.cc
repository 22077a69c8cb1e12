/*
 * Tests the blocking queue with real threads: waiting while full or empty, closing, cancelled
 * waits, and delivery under load. Short sleeps give a thread time to block before the main thread
 * pops, closes or cancels. A wake-up that does not come shows as a hang in join, not as a failed
 * expectation.
 */
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace vamu::base {
namespace {

using Q = BoundedQueue<int>;

// With capacity 2 a single pop already brings the queue down to half, so it is enough to let the
// producer in.
TEST(BoundedQueueTest, PushBlocksWhileFullUntilAPop) {
  Q q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.Push(3);
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(pushed.load());
  int v = 0;
  ASSERT_EQ(q.Pop(Context(), &v), Q::PopStatus::kItem);
  EXPECT_EQ(v, 1);
  producer.join();
  EXPECT_TRUE(pushed.load());
  ASSERT_EQ(q.Pop(Context(), &v), Q::PopStatus::kItem);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(q.Pop(Context(), &v), Q::PopStatus::kItem);
  EXPECT_EQ(v, 3);
}

// Half of capacity 4 is 2: the first pop leaves 3 items and the producer stays blocked, the second
// leaves 2 and wakes it.
TEST(BoundedQueueTest, AFullQueueTakesPushesAgainOnceDrainedToHalf) {
  Q q(4);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(q.Push(i));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.Push(5);
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the producer finds the queue full
  int v = 0;
  ASSERT_EQ(q.Pop(Context(), &v), Q::PopStatus::kItem);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(pushed.load()) << "one pop of a full queue does not wake the producer";
  ASSERT_EQ(q.Pop(Context(), &v), Q::PopStatus::kItem);
  producer.join();
  // After the join the size is settled: the two items left plus the 5 just pushed.
  EXPECT_EQ(q.size(), 3u);
  for (int want = 3; want <= 5; ++want) {
    ASSERT_EQ(q.Pop(Context(), &v), Q::PopStatus::kItem);
    EXPECT_EQ(v, want);
  }
}

// Items pushed before Close stay poppable in order; kClosed comes only once they are gone.
TEST(BoundedQueueTest, CloseDrainsThenReportsTheEnd) {
  Q q(4);
  q.Push(1);
  q.Push(2);
  q.Close();
  q.Close();  // harmless
  EXPECT_FALSE(q.Push(3));
  int v = 0;
  EXPECT_EQ(q.Pop(Context(), &v), Q::PopStatus::kItem);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.Pop(Context(), &v), Q::PopStatus::kItem);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(q.Pop(Context(), &v), Q::PopStatus::kClosed);
  EXPECT_FALSE(q.TryPop(&v));
}

TEST(BoundedQueueTest, CloseWakesBlockedPoppersAndPushers) {
  Q empty(1);
  std::thread popper([&] {
    int v;
    EXPECT_EQ(empty.Pop(Context(), &v), Q::PopStatus::kClosed);
  });
  Q full(1);
  full.Push(1);
  std::thread pusher([&] { EXPECT_FALSE(full.Push(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Should a thread arrive only after its Close, its expected result is the same, so the sleep
  // affects what is exercised and not whether the test passes.
  empty.Close();
  full.Close();
  popper.join();
  pusher.join();
}

TEST(BoundedQueueTest, PopGivesUpWhenItsContextEnds) {
  Q q(1);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread popper([&, c = ctx] {
    int v = 0;
    EXPECT_EQ(q.Pop(c, &v), Q::PopStatus::kCanceled);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  popper.join();
  // Nothing was taken: the next item still reaches the next popper.
  q.Push(7);
  int v = 0;
  EXPECT_EQ(q.Pop(Context(), &v), Q::PopStatus::kItem);
  EXPECT_EQ(v, 7);

  auto [done, cancelDone] = WithCancel(Context());
  cancelDone();
  // The 7 has been taken, so the queue is empty here and these two calls show only that an ended
  // context stops the wait. A timeout gives the same status as a cancel.
  EXPECT_EQ(q.Pop(done, &v), Q::PopStatus::kCanceled);
  auto [late, cancelLate] = WithTimeout(Context(), std::chrono::milliseconds(10));
  EXPECT_EQ(q.Pop(late, &v), Q::PopStatus::kCanceled);
}

// The values p * 2000 + i are distinct and run from 0 to 7999. A multiset keeps duplicates, so an
// item delivered twice would show in the counts.
TEST(BoundedQueueTest, EveryItemGoesToExactlyOneConsumer) {
  Q q(8);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 5;
  std::vector<std::thread> producers, consumers;
  std::mutex mu;
  std::multiset<int> seen;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      int v;
      while (q.Pop(Context(), &v) == Q::PopStatus::kItem) {
        EXPECT_LE(q.size(), q.capacity());
        std::lock_guard g(mu);
        seen.insert(v);
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  // Close must follow the producers' join, as a push to a closed queue is refused. The consumers
  // then drain what is left and stop at kClosed.
  q.Close();
  for (auto& t : consumers) t.join();
  // seen is read without the mutex because the consumers have been joined.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer));
  for (int i = 0; i < kProducers * kPerProducer; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
}

}  // namespace
}  // namespace vamu::base
