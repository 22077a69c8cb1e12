/*
 * Keeps recent outcomes by time without a timer: buckets expire only when someone looks at the
 * clock. Add clears the expired ones and moves the ring on, while Reduce just skips them, which is
 * why a shared lock is enough for it.
 */
#include "rpc/breaker/rolling_window.h"

#include <mutex>
#include <stdexcept>

namespace vamu::breaker {

RollingWindow::RollingWindow(int size, std::chrono::nanoseconds interval, bool ignoreCurrent, base::Clock* clock)
    : size_(size), interval_(interval), ignoreCurrent_(ignoreCurrent), clock_(clock ? clock : &base::RealClock()) {
  if (size <= 0) throw std::invalid_argument("size must be greater than 0");
  if (interval_.count() <= 0) interval_ = std::chrono::nanoseconds(1);
  buckets_.resize(static_cast<size_t>(size));
  lastTime_ = now();
}

std::chrono::nanoseconds RollingWindow::now() const { return clock_->SteadyNow().time_since_epoch(); }

int RollingWindow::span(std::chrono::nanoseconds now) const {
  auto s = (now - lastTime_) / interval_;
  // A gap of size_ intervals or more, or a negative one, counts as the whole window expired.
  return s >= 0 && s < size_ ? static_cast<int>(s) : size_;
}

void RollingWindow::Add(double v) {
  std::unique_lock g(mu_);
  auto t = now();
  int s = span(t);
  if (s > 0) {
    for (int i = 0; i < s; ++i) buckets_[static_cast<size_t>((offset_ + i + 1) % size_)] = Bucket{};
    offset_ = (offset_ + s) % size_;
    // Rounds down to a bucket edge so that widths don't drift: with 250 ms buckets, an Add 610 ms
    // after lastTime_ moves it by 500.
    lastTime_ = t - (t - lastTime_) % interval_;
  }
  Bucket& b = buckets_[static_cast<size_t>(offset_ % size_)];
  b.Sum += v;
  b.Count += 1;
}

void RollingWindow::Reduce(const std::function<void(const Bucket&)>& fn) const {
  std::shared_lock g(mu_);
  int s = span(now());
  int n = s == 0 && ignoreCurrent_ ? size_ - 1 : size_ - s;
  // Starts after the expired slots: with size 40, offset 3 and s 2 it visits 38 buckets, from slot
  // 6 round to slot 3.
  for (int i = 0; i < n; ++i) fn(buckets_[static_cast<size_t>((offset_ + s + 1 + i) % size_)]);
}

}  // namespace vamu::breaker
