/*
 * Counts free units under one mutex: Acquire sleeps until one is free, Release returns one and
 * wakes a waiter.
 */
#include "storage/limit/limit.h"

namespace vamu::limit {

const base::Error& ErrLimit() {
  static const base::Error e = base::NewError("limit exceeded");
  return e;
}
const base::Error& ErrTimeout() {
  static const base::Error e = base::NewError("timeout");
  return e;
}
const base::Error& Pool_Timeout() {
  static const base::Error e = base::NewError("time out");
  return e;
}

base::Error BlockingCountLimit::Acquire(std::string_view) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return left_ > 0; });
  --left_;
  return nullptr;
}

void BlockingCountLimit::Release(std::string_view) {
  {
    std::lock_guard g(mu_);
    // An unmatched release stops here; going on would raise left_ above cap_ and make Running
    // negative.
    if (left_ >= cap_) return;
    ++left_;
  }
  // One unit lets in one waiter, so one wake-up is enough.
  cv_.notify_one();
}

int BlockingCountLimit::Running() {
  std::lock_guard g(mu_);
  return cap_ - left_;
}

std::unique_ptr<Limit> NewBlockingCount(int n) { return std::make_unique<BlockingCountLimit>(n); }

}  // namespace vamu::limit
