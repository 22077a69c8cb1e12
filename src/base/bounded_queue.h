// A bounded first-in first-out queue between producer and consumer threads.
//
// Push blocks while the queue is full, and then until it has drained to half its capacity, so
// that a producer kept waiting by a busy consumer is woken once per half a queue rather than on
// every pop. Pop blocks while it is empty, and gives up when its Context ends. Close ends the stream: pushes are refused from then on, while the items still
// queued can be popped; once they are gone Pop reports the end at once. Each item goes to exactly
// one Pop. Every operation is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "base/context.h"

namespace vamu::base {

template <class T>
class BoundedQueue {
 public:
  enum class PopStatus { kItem, kClosed, kCanceled };

  // A capacity of 0 is taken as 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), lowMark_(capacity_ / 2) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room (a full queue: until it has drained to half), then appends item. False, with
  // item dropped, when the queue is closed (before or while waiting) or ctx ends first.
  bool Push(T item, const Context& ctx = Context()) {
    std::unique_lock lk(mu_);
    while (!closed_ && items_.size() >= capacity_) {
      ++pushWaiters_;
      bool ok = WaitFor(ctx, notFull_, lk, [&] { return closed_ || items_.size() <= lowMark_; });
      --pushWaiters_;
      if (!ok) return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Waits for the next item and moves it to *out (kItem); kClosed once the queue is closed and
  // drained; kCanceled when ctx ends first (nothing is taken then).
  PopStatus Pop(const Context& ctx, T* out) {
    std::unique_lock lk(mu_);
    if (!WaitFor(ctx, notEmpty_, lk, [&] { return closed_ || !items_.empty(); })) return PopStatus::kCanceled;
    if (items_.empty()) return PopStatus::kClosed;
    TakeFront(lk, out);
    return PopStatus::kItem;
  }

  // Takes the next item without waiting; false when there is none.
  bool TryPop(T* out) {
    std::unique_lock lk(mu_);
    if (items_.empty()) return false;
    TakeFront(lk, out);
    return true;
  }

  // Refuses further pushes and wakes every waiter. Closing twice is harmless.
  void Close() {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t size() const {
    std::lock_guard g(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  bool closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }

 private:
  // Waits until pred holds (true) or ctx ends (false). Context::Wait drops the lock on its way
  // out, so another thread may have undone pred by then: wait again in that case.
  template <class Pred>
  static bool WaitFor(const Context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Pred pred) {
    while (!ctx.Wait(cv, lk, pred)) {
      if (ctx.Done()) return false;
    }
    return true;
  }

  void TakeFront(std::unique_lock<std::mutex>& lk, T* out) {
    *out = std::move(items_.front());
    items_.pop_front();
    bool wake = pushWaiters_ > 0 && items_.size() <= lowMark_;
    lk.unlock();
    if (wake) notFull_.notify_all();
  }

  const size_t capacity_;
  const size_t lowMark_;  // a full queue takes pushes again once drained to this
  size_t pushWaiters_ = 0;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vamu::base
