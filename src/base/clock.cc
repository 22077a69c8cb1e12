/*
 * Provides the process-wide real clock and the test clock, whose sleepers wait on a condition
 * variable until Advance moves steady time to their wake time. One mutex guards both fake times
 * and the set of wake times.
 */
#include "base/clock.h"

namespace vamu::base {

namespace {
class Real : public Clock {
 public:
  Wall::time_point Now() override { return Wall::now(); }
  Steady::time_point SteadyNow() override { return Steady::now(); }
  bool Sleep(const Context& ctx, Steady::duration d) override { return ctx.SleepFor(d); }
};
}  // namespace

Clock& RealClock() {
  static Real real;
  return real;
}

Clock::Wall::time_point FakeClock::Now() {
  std::lock_guard g(mu_);
  return wall_;
}

Clock::Steady::time_point FakeClock::SteadyNow() {
  std::lock_guard g(mu_);
  return steady_;
}

bool FakeClock::Sleep(const Context& ctx, Steady::duration d) {
  std::unique_lock lk(mu_);
  auto until = steady_ + d;
  auto wake = wakes_.insert(until);
  cv_.notify_all();
  bool reached = ctx.Wait(cv_, lk, [&] { return steady_ >= until; });
  // Erasing by iterator removes one entry, so another thread with an equal wake time stays
  // counted.
  wakes_.erase(wake);
  return reached && !ctx.Done();
}

void FakeClock::Advance(Steady::duration d) {
  std::lock_guard g(mu_);
  steady_ += d;
  wall_ += std::chrono::duration_cast<Wall::duration>(d);
  cv_.notify_all();
}

int FakeClock::Sleepers() {
  std::lock_guard g(mu_);
  // With steady time at 10 s and wake times of 10 s and 15 s, the count is 1.
  return static_cast<int>(std::distance(wakes_.upper_bound(steady_), wakes_.end()));
}

}  // namespace vamu::base
