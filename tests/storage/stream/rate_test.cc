#include "storage/rate/rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "storage/stream/stream_util.h"
#include "storage/vectors.h"

namespace vamu::rateio {
namespace {

using streamtest::Eventually;
using streamtest::Span;
using streamtest::StringAt;

constexpr int64_t MiB = 1 << 20;

TEST(ControllerTest, BudgetPerWindow) {
  struct Case {
    int64_t rate, budget;
  } cases[] = {{0, 64},           {-5, 64},         {1279, 64},  {1280, 64},
               {1281, 64},        {1300, 65},       {MiB, 52428}, {1024 * MiB, 53687091},
               {INT64_MAX, INT64_MAX / 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(Controller::Budget(c.rate, Window), c.budget) << c.rate;
  }
  base::FakeClock clock;
  auto c = NewController(MiB, Window, clock);
  EXPECT_EQ(c->GetRateLimit(), MiB);
  EXPECT_EQ(c->threshold(), 52428);
}

// Makes exactly one refill tick: the refill thread is parked in its sleep before and after.
void Tick(base::FakeClock& clock, Controller& c) {
  const int64_t before = c.refills();
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(Window);
  ASSERT_TRUE(Eventually([&] { return c.refills() == before + 1 && clock.Sleepers() == 1; }));
}

TEST(ControllerTest, GrantsGiveBackAndRefill) {
  base::FakeClock clock;
  auto c = NewController(MiB, Window, clock);  // 52428 a window
  base::Context bg;
  EXPECT_EQ(c->assign(100 * 1024, bg).value, 52428);
  EXPECT_EQ(c->capacity(), 0);

  // A second asker waits for the next tick.
  auto second = std::async(std::launch::async, [&] { return c->assign(100 * 1024, bg).value; });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  // Giving back wakes it within the same window.
  c->fill(1000);
  EXPECT_EQ(second.get(), 1000);

  // fill never goes above the window budget; the tick resets to the budget.
  c->fill(1 << 30);
  EXPECT_EQ(c->capacity(), 52428);
  EXPECT_EQ(c->assign(50000, bg).value, 50000);
  Tick(clock, *c);
  EXPECT_EQ(c->capacity(), 52428);
  c->fill(0);
  c->fill(-7);
  EXPECT_EQ(c->capacity(), 52428);
}

TEST(ControllerTest, ReadsTakeTheRateOverSeveralWindows) {
  base::FakeClock clock;
  auto c = NewController(MiB, Window, clock);
  const std::string data = testvec::Pattern(5 * 52428);
  auto r = c->ReaderAt(std::make_shared<StringAt>(data));
  std::string got(data.size(), '\0');
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto res = r->ReadAt(Span(got), 0);
    EXPECT_EQ(res.n, data.size());
    EXPECT_EQ(res.err, nullptr);
    done = true;
  });
  // The first window's budget is there from the start; each tick lets one more window's worth
  // through, and the read cannot finish before the fourth.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Eventually([&] { return c->capacity() == 0; }));
    EXPECT_FALSE(done) << i;
    Tick(clock, *c);
  }
  reader.join();
  EXPECT_EQ(c->capacity(), 0);
  EXPECT_EQ(got, data);
}

// A random-access source that returns nothing and no error.
struct Stuck : base::ReaderAt {
  base::IoResult ReadAt(std::span<char>, int64_t) override { return {0, nullptr}; }
};

TEST(ControllerTest, WrappersGiveBackUnusedGrantsAndNeverSpin) {
  base::FakeClock clock;
  auto c = NewController(MiB, Window, clock);
  const std::string data = testvec::Pattern(1000);
  auto r = c->ReaderAt(std::make_shared<StringAt>(data));
  std::string p(5000, '\0');
  auto res = r->ReadAt(Span(p), 0);  // across the end: the bytes up to it, then end of stream
  EXPECT_EQ(res.n, 1000u);
  EXPECT_EQ(res.err, base::ErrEOF());
  EXPECT_EQ(p.substr(0, 1000), data);
  EXPECT_EQ(c->capacity(), 52428 - 1000);

  auto stuck = c->ReaderAt(std::make_shared<Stuck>());
  EXPECT_EQ(stuck->ReadAt(Span(p), 0).err, base::ErrNoProgress());
  EXPECT_EQ(c->capacity(), 52428 - 1000);

  // The sequential reader makes one read of at most its grant; the writer writes all.
  struct Src : base::Reader {
    base::IoResult Read(std::span<char> b) override { return {b.size(), nullptr}; }
  };
  auto seq = c->Reader(std::make_shared<Src>());
  std::string big(100000, '\0');
  EXPECT_EQ(seq->Read(Span(big)).n, static_cast<size_t>(52428 - 1000));
  struct Sink : base::Writer {
    size_t got = 0;
    base::IoResult Write(std::span<const char> b) override {
      got += b.size();
      return {b.size(), nullptr};
    }
  };
  auto sink = std::make_shared<Sink>();
  auto w = c->Writer(sink);
  auto wrote = std::async(std::launch::async, [&] { return w->Write(std::span<const char>(big)).n; });
  for (int i = 0; i < 2; ++i) {  // 100,000 bytes take two windows' budgets
    ASSERT_TRUE(Eventually([&] { return c->capacity() == 0; }));
    Tick(clock, *c);
  }
  EXPECT_EQ(wrote.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(wrote.get(), big.size());
}

TEST(ControllerTest, AWaitEndsWithItsContextAndCloseStopsTheRefill) {
  base::FakeClock clock;
  auto c = NewController(MiB, Window, clock);
  auto ctx_cancel_ = base::WithCancel(base::Context::Background());
  auto& ctx = ctx_cancel_.first;
  auto& cancel = ctx_cancel_.second;
  EXPECT_EQ(c->assign(52428, ctx).value, 52428);
  auto waiting = std::async(std::launch::async, [&] { return c->assign(10, ctx).err; });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  EXPECT_EQ(waiting.get(), base::ErrCanceled());

  EXPECT_EQ(c->Close(), nullptr);
  EXPECT_EQ(c->Close(), nullptr);
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 0; }));
  clock.Advance(Window * 3);
  EXPECT_EQ(c->capacity(), 0);
}

}  // namespace
}  // namespace vamu::rateio
