// The circuit breakers: the no-op breaker, the adaptive throttle on a fake clock and a scripted
// random draw, the classic breaker over the two-step breaker, the logged error window and the
// Do variants.
#include "rpc/breaker/breaker.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/log_capture.h"
#include "rpc/breaker/rolling_window.h"

namespace vamu::breaker {
namespace {

using namespace std::chrono_literals;

Error Fail() { return base::NewError("boom"); }

TEST(BreakerTest, DisabledIsNoOp) {
  auto b = NewBreaker(Config{});
  // Enable is false in a default Config, so the factory hands out the shared no-op instance,
  // compared here by pointer.
  EXPECT_EQ(b, NopBrekaer());
  EXPECT_EQ(b->Name(), "nopBreaker");
  // A hundred rejections would open the other breakers of these tests; here each Allow must still
  // admit.
  for (int i = 0; i < 100; ++i) {
    auto p = b->Allow();
    ASSERT_EQ(p.err, nullptr);
    EXPECT_EQ(p.value->Name(), "nop");
    p.value->Reject("x");
  }
  int calls = 0;
  // The fallback replaces the result of a refused call, not of a failed one, so the request's own
  // "boom" comes back.
  EXPECT_EQ(b->DoWithFallback([&] { ++calls; return Fail(); }, [](const Error&) { return Error(); })->text(), "boom");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(NopKeyBreaker().Do("k", [] { return Error(); }), nullptr);
}

TEST(BreakerTest, UnnamedBreakerGetsEightRandomCharacters) {
  Config c;
  c.Enable = true;
  std::string name = NewBreaker(c)->Name();
  ASSERT_EQ(name.size(), 8u);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  EXPECT_NE(Randn(20), Randn(20));
}

// An adaptive breaker whose time and random draw the test sets. The breaker keeps the address of
// clock and a lambda over this object, so an Adaptive must stay where it was built; b is declared
// last and is therefore destroyed first.
struct Adaptive {
  base::FakeClock clock;
  double draw = 0;
  BreakerPtr b;
  explicit Adaptive(double factor = 0, int64_t protection = 0) {
    Config c;
    c.Enable = true;
    c.Name = "svc";
    c.Factor = factor;
    c.Protection = protection;
    c.Clock = &clock;
    c.Random = [this] { return draw; };
    b = NewBreaker(c);
  }
  // Settles n admissions alike. The draw must be above the current drop probability: a refusal
  // would end only this helper, not the calling test.
  void Outcomes(int n, bool ok) {
    for (int i = 0; i < n; ++i) {
      auto p = b->Allow();
      ASSERT_EQ(p.err, nullptr);
      ok ? p.value->Accept() : p.value->Reject("r" + std::to_string(i));
    }
  }
};

TEST(BreakerTest, AdaptiveDropsByFailureShareAndForgetsAfterTheWindow) {
  Adaptive big;
  {
    testing::LogCapture cap;
    big.draw = 0.99;  // above every drop probability: all 100 are admitted
    for (int i = 0; i < 100; ++i) ASSERT_EQ(big.b->Do([] { return Fail(); })->text(), "boom");
    // The drop probability is (requests - protection - factor * successes) / (requests + 1), and a
    // call is refused when the draw lies below it.
    big.draw = 0.94;  // 100 failures: drop = 95 / 101 = 0.9406
    EXPECT_EQ(big.b->Allow().err, ErrServiceUnavailable());
    // Just above 0.9406, so the call is admitted. It also shows that the refusal before it was not
    // recorded as a failure: 96 / 102 = 0.9412 would have refused this draw.
    big.draw = 0.941;
    EXPECT_EQ(big.b->Allow().err, nullptr);
    EXPECT_NE(cap.w.s.find("callee: svc, breaker is open and requests dropped, last errors: "), std::string::npos);
  }
  // Ten seconds later the failures have aged out.
  big.clock.Advance(10s + 250ms);
  // The lowest draw is the strictest: any drop probability above zero would refuse the call, so
  // admission proves that none is left.
  big.draw = 0.0;
  EXPECT_EQ(big.b->Allow().err, nullptr);
}

TEST(BreakerTest, AdaptiveDefaultsAndSuccessesOffsetFailures) {
  struct Case {
    double factor;
    int64_t protection;
    int ok, failed;
    bool dropped;  // with a draw of 0: dropped exactly when the drop probability is above 0
  };
  // A factor or protection of 0 selects the default, 1.1 and 5. Each row sits close to the point
  // where the numerator passes zero.
  for (const Case& c : std::vector<Case>{
           {0, 0, 0, 5, false},    // (5-5-0)/6 = 0
           {0, 0, 0, 6, true},     // (6-5)/7 > 0
           {0, 0, 1, 6, true},     // (7-5-1.1)/8 > 0
           {2, 0, 1, 6, false},    // (7-5-2)/8 = 0
           {0, 10, 0, 10, false},  // protection 10
           {0, -1, 0, 0, true},    // a negative protection is used as it is: (0+1)/1
       }) {
    Adaptive a(c.factor, c.protection);
    // A high draw lets the history be recorded without refusals; the draw of 0 afterwards turns
    // the probability into a plain yes or no.
    a.draw = 0.99;
    a.Outcomes(c.ok, true);
    a.Outcomes(c.failed, false);
    a.draw = 0.0;
    bool refused = a.b->Allow().err != nullptr;
    EXPECT_EQ(refused, c.dropped) << c.factor << " " << c.protection << " " << c.ok << " " << c.failed;
  }
}

TEST(BreakerTest, ErrorWindowKeepsTheLastFiveReasonsNewestFirst) {
  Adaptive a;
  a.draw = 0.99;
  for (int i = 1; i <= 7; ++i) {
    auto p = a.b->Allow();
    ASSERT_EQ(p.err, nullptr);
    p.value->Reject("r" + std::to_string(i));
  }
  testing::LogCapture cap;
  a.draw = 0.0;
  // Seven failures give (7 - 5) / 8 = 0.25, so a draw of 0 is refused, and the refusal writes the
  // log line that carries the window.
  ASSERT_EQ(a.b->Allow().err, ErrServiceUnavailable());
  std::string line = cap.w.s;
  size_t at = line.find("last errors: ");
  ASSERT_NE(at, std::string::npos) << line;
  // 13 is the length of "last errors: ".
  std::string errs = line.substr(at + 13);
  // Entries are "HH:MM:SS reason" joined by ";\t".
  std::vector<std::string> reasons;
  size_t pos = 0;
  for (;;) {
    size_t end = errs.find(";\t", pos);
    // The last entry has no separator after it and ends at the line feed of the log line.
    std::string entry = errs.substr(pos, end == std::string::npos ? errs.find('\n', pos) - pos : end - pos);
    ASSERT_GE(entry.size(), 9u);
    EXPECT_EQ(entry[2], ':');
    // The time and the space after it take nine characters, so the reason starts at index 9.
    reasons.push_back(entry.substr(9));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"r7", "r6", "r5", "r4", "r3"}));
}

// A classic breaker on a fake clock. The limits come from the caller's Config, while the mode, the
// switch and the clock are set here whatever it holds.
struct Classic {
  base::FakeClock clock;
  std::vector<std::string> changes;
  BreakerPtr b;
  explicit Classic(Config c = {}) {
    c.Enable = true;
    c.UseClassicMode = true;
    c.Clock = &clock;
    b = NewBreaker(c);
  }
};

TEST(BreakerTest, ClassicDefaultsOpenOnSixthFailureThenHalfOpen) {
  testing::LogCapture cap;
  Classic k;
  // The default limit is five failures in a row, and the breaker opens when the count goes above
  // it, not when it reaches it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(k.b->Do(Fail)->text(), "boom");
  EXPECT_EQ(k.b->Allow().err, nullptr);  // still closed (this admission is never settled)
  Classic c;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.b->Do(Fail)->text(), "boom");
  EXPECT_EQ(c.b->Allow().err, ErrServiceUnavailable());
  EXPECT_NE(cap.w.s.find("CircuitBreaker[] changed from state[closed] to state[open]"), std::string::npos) << cap.w.s;
  // The open state lasts 60 s; just past that the breaker is half-open and lets a trial call
  // through.
  c.clock.Advance(60s + 1ms);
  // The promise is held unsettled, so the trial is still running when the next Allow asks.
  auto p = c.b->Allow();
  ASSERT_EQ(p.err, nullptr);
  EXPECT_EQ(c.b->Allow().err, ErrServiceUnavailable()) << "half-open admits one";
  // A successful trial closes the breaker again.
  p.value->Accept();
  EXPECT_EQ(c.b->Allow().err, nullptr);
}

TEST(BreakerTest, ClassicFailureRatio) {
  Config cfg;
  // High enough that six failures in a row cannot trip the consecutive rule, which leaves the
  // ratio as the cause.
  cfg.ConsecutiveFailures = 10;
  cfg.FailureRatio = 0.5;
  Classic c(cfg);
  auto ok = [] { return Error(); };
  // 5 successes then failures: with 11 requests and 6 failures the ratio passes one half.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(c.b->Do(ok), nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(c.b->Do(Fail)->text(), "boom");
  EXPECT_EQ(c.b->Allow().err, nullptr);  // 11 requests, 5 failures: not above half
  Classic d(cfg);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(d.b->Do(ok), nullptr);
  // The sixth failure makes 6 / 11 = 0.545, above one half; after the fifth it was 5 / 10, which
  // is not above it.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(d.b->Do(Fail)->text(), "boom");
  EXPECT_EQ(d.b->Allow().err, ErrServiceUnavailable());
}

TEST(BreakerTest, DoVariantsOnARefusingBreaker) {
  Config cfg;
  cfg.ConsecutiveFailures = 1;
  cfg.Name = "k";
  Classic c(cfg);
  auto accepting = [](const Error&) { return true; };
  // An acceptable outcome does not count, even with an error.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.b->DoWithAcceptable(Fail, accepting)->text(), "boom");
  EXPECT_EQ(c.b->Allow().err, nullptr);
  Classic d(cfg);
  // An exception passes through to the caller and is counted as a failure, which is why a single
  // failure more opens the breaker.
  EXPECT_THROW(d.b->Do([]() -> Error { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(d.b->Do(Fail)->text(), "boom");  // second failure trips (more than 1)
  int calls = 0;
  Error fb = base::NewError("fallback");
  // On a refusal the fallback receives the breaker's error, and what it returns becomes the
  // result.
  EXPECT_EQ(d.b->DoWithFallback([&] { ++calls; return Error(); }, [&](const Error& e) {
    EXPECT_EQ(e, ErrServiceUnavailable());
    return fb;
  }), fb);
  // With no fallback the refusal itself is returned. The shared counter shows that neither request
  // ran.
  EXPECT_EQ(d.b->DoWithFallbackAcceptable([&] { ++calls; return Error(); }, nullptr, accepting),
            ErrServiceUnavailable());
  EXPECT_EQ(calls, 0);
}

TEST(BreakerTest, RollingWindowRefusesNoBuckets) {
  EXPECT_THROW(RollingWindow(0, 1s), std::invalid_argument);
  base::FakeClock clock;
  // Four buckets of one second: after 2 s both additions are still inside the window, and the
  // addition of 0 counts as an entry without changing the sum.
  RollingWindow w(4, 1s, false, &clock);
  w.Add(1);
  clock.Advance(2s);
  w.Add(0);
  double sum = 0;
  int64_t count = 0;
  w.Reduce([&](const Bucket& b) { sum += b.Sum, count += b.Count; });
  EXPECT_EQ(count, 2);
  EXPECT_EQ(sum, 1);
  // A whole window without additions expires the buckets. Reduce has to notice this itself, since
  // no Add comes to clear them.
  clock.Advance(4s);
  count = 0;
  w.Reduce([&](const Bucket& b) { count += b.Count; });
  EXPECT_EQ(count, 0) << "expired buckets are skipped";
}

}  // namespace
}  // namespace vamu::breaker
