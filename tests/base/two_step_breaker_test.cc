// The two-step breaker on a fake clock: trips, open time-out, the half-open limit, counting
// intervals and outcomes of an older generation.
#include "base/two_step_breaker.h"

#include <gtest/gtest.h>

#include <vector>

namespace vamu::base {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  FakeClock clock;
  std::vector<std::string> changes;
  TwoStepBreaker Make(TwoStepBreakerSettings s = {}) {
    s.name = "b";
    s.clock = &clock;
    s.onStateChange = [this](std::string_view name, BreakerState from, BreakerState to) {
      changes.push_back(std::string(name) + ":" + std::string(BreakerStateName(from)) + ">" +
                        std::string(BreakerStateName(to)));
    };
    return TwoStepBreaker(std::move(s));
  }
  static void Fail(TwoStepBreaker& b, int n) {
    for (int i = 0; i < n; ++i) {
      auto g = b.Allow();
      ASSERT_EQ(g.err, nullptr);
      b.Done(g.value, false);
    }
  }
};

TEST(TwoStepBreakerTest, DefaultsTripAfterSixFailuresOpenSixtySecondsAndAdmitOneHalfOpen) {
  Fixture f;
  auto b = f.Make();
  Fixture::Fail(b, 5);
  EXPECT_EQ(b.State(), BreakerState::kClosed);
  Fixture::Fail(b, 1);
  EXPECT_EQ(b.State(), BreakerState::kOpen);
  EXPECT_EQ(b.Allow().err, ErrBreakerOpen());

  f.clock.Advance(60s);
  EXPECT_EQ(b.Allow().err, ErrBreakerOpen()) << "the time-out has to pass, not only be reached";
  f.clock.Advance(1ms);
  auto probe = b.Allow();
  ASSERT_EQ(probe.err, nullptr);
  EXPECT_EQ(b.State(), BreakerState::kHalfOpen);
  EXPECT_EQ(b.Allow().err, ErrBreakerTooManyRequests());
  b.Done(probe.value, false);  // a failure while half-open reopens
  EXPECT_EQ(b.State(), BreakerState::kOpen);

  f.clock.Advance(61s);
  probe = b.Allow();
  ASSERT_EQ(probe.err, nullptr);
  b.Done(probe.value, true);
  EXPECT_EQ(b.State(), BreakerState::kClosed);
  EXPECT_EQ(f.changes, (std::vector<std::string>{"b:closed>open", "b:open>half-open", "b:half-open>open",
                                                 "b:open>half-open", "b:half-open>closed"}));
}

TEST(TwoStepBreakerTest, IntervalClearsCountsAndOldGenerationsAreIgnored) {
  Fixture f;
  TwoStepBreakerSettings s;
  s.interval = 1s;
  s.readyToTrip = [](const BreakerCounts& c) { return c.ConsecutiveFailures >= 2; };
  auto b = f.Make(s);
  Fixture::Fail(b, 1);
  auto late = b.Allow();  // admitted in this interval, reported in the next one
  ASSERT_EQ(late.err, nullptr);
  f.clock.Advance(1001ms);
  EXPECT_EQ(b.Counts().TotalFailures, 1u) << "counts clear at the next request, not by themselves";
  Fixture::Fail(b, 1);
  b.Done(late.value, false);
  EXPECT_EQ(b.State(), BreakerState::kClosed);
  EXPECT_EQ(b.Counts().TotalFailures, 1u);
  Fixture::Fail(b, 1);
  EXPECT_EQ(b.State(), BreakerState::kOpen);
}

TEST(TwoStepBreakerTest, HalfOpenLimitAndSuccessesNeededToClose) {
  Fixture f;
  TwoStepBreakerSettings s;
  s.maxRequests = 2;
  s.timeout = 5s;
  s.readyToTrip = [](const BreakerCounts& c) { return c.ConsecutiveFailures >= 1; };
  auto b = f.Make(s);
  Fixture::Fail(b, 1);
  f.clock.Advance(6s);
  auto a1 = b.Allow(), a2 = b.Allow();
  ASSERT_EQ(a1.err, nullptr);
  ASSERT_EQ(a2.err, nullptr);
  EXPECT_EQ(b.Allow().err, ErrBreakerTooManyRequests());
  b.Done(a1.value, true);
  EXPECT_EQ(b.State(), BreakerState::kHalfOpen);
  b.Done(a2.value, true);
  EXPECT_EQ(b.State(), BreakerState::kClosed);
}

}  // namespace
}  // namespace vamu::base
