// The injectable clock: wall time, steady time and cancellable sleeps. Loops, time-outs and
// heartbeats take a Clock so tests can drive time with FakeClock instead of sleeping.
// RealClock() is shared by the process; FakeClock is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/context.h"

namespace vamu::base {

class Clock {
 public:
  using Wall = std::chrono::system_clock;
  using Steady = std::chrono::steady_clock;
  virtual ~Clock() = default;
  virtual Wall::time_point Now() = 0;
  virtual Steady::time_point SteadyNow() = 0;
  // Sleeps for d; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, Steady::duration d) = 0;
};

Clock& RealClock();

// A clock that moves only when told to. Sleepers wake when Advance passes their time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Wall::time_point start = Wall::time_point{} + std::chrono::hours(24 * 365 * 56))
      : wall_(start) {}
  Wall::time_point Now() override;
  Steady::time_point SteadyNow() override;
  bool Sleep(const Context& ctx, Steady::duration d) override;
  void Advance(Steady::duration d);
  // Number of threads parked in Sleep: those whose time has not come. A thread that Advance has
  // woken no longer counts, though it may not have run yet, so a test that waits for a loop to
  // park again after an Advance waits for the loop's pass to be over.
  int Sleepers();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Wall::time_point wall_;
  Steady::time_point steady_{};
  std::multiset<Steady::time_point> wakes_;  // of the threads in Sleep
};

}  // namespace vamu::base
