// The bandwidth controller: a Controller limits the bytes per second that pass through any
// number of readers and writers together. It holds a byte budget for a window of 50 ms, which
// its own thread resets at every window (left-over budget does not carry over); every wrapped
// read or write first takes a grant from the budget, waiting while it is spent, and gives back
// what it did not use.
//
// All operations are safe from any thread. A wrapper's waits end when the context it was given
// ends (with that context's error). After Close the budget is no longer refilled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace vamu::rateio {

// The refill period.
inline constexpr std::chrono::nanoseconds Window = std::chrono::milliseconds(50);

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  // Use NewController; window and clock are for tests.
  Controller(int64_t ratePerSecond, std::chrono::nanoseconds window, base::Clock& clock);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Wrappers of the same kind as the wrapped object, sharing this controller.
  std::shared_ptr<base::Reader> Reader(std::shared_ptr<base::Reader> r, base::Context ctx = {});
  std::shared_ptr<base::ReaderAt> ReaderAt(std::shared_ptr<base::ReaderAt> r, base::Context ctx = {});
  std::shared_ptr<base::Writer> Writer(std::shared_ptr<base::Writer> w, base::Context ctx = {});

  int64_t GetRateLimit() const { return ratePerSecond_; }
  // The window budget.
  int64_t threshold() const { return threshold_; }
  // Stops the refill thread; always no error.
  base::Error Close();

  // Waits while the budget is spent (also for n = 0), then grants min(n, budget left). Fails
  // with the context's error when ctx ends first.
  base::Result<int64_t> assign(int64_t n, const base::Context& ctx);
  // Gives n bytes back, never raising the budget above the window budget.
  void fill(int64_t n);
  // Bytes still grantable in this window.
  int64_t capacity();
  // Windows refilled so far.
  int64_t refills() const { return refills_.load(); }

  // The budget of a window for a rate: rate × window ÷ 1 s in whole bytes, at least 64, computed
  // without overflow for any rate.
  static int64_t Budget(int64_t ratePerSecond, std::chrono::nanoseconds window);

 private:
  void run(std::stop_token st);

  int64_t capacity_;
  const int64_t threshold_;
  std::mutex mu_;
  std::condition_variable cond_;
  const int64_t ratePerSecond_;
  const std::chrono::nanoseconds window_;
  base::Clock& clock_;
  base::Context stopCtx_;
  base::CancelFunc stop_;
  std::atomic<int64_t> refills_{0};
  std::jthread thread_;
};

// A controller for ratePerSecond bytes per second, its refill thread started.
std::shared_ptr<Controller> NewController(int64_t ratePerSecond, std::chrono::nanoseconds window = Window,
                                          base::Clock& clock = base::RealClock());

}  // namespace vamu::rateio
