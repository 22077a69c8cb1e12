// Cancellation contexts: cancellation, an optional deadline and request-scoped values.
//
// A Context is a cheap value (a shared pointer); copies share one state. A derived context ends
// when its parent ends, when its own cancel function is called, or when its deadline passes.
// Blocking waits of the project (queues, condition variables, HTTP calls, sleeps) take a Context
// and give up when it ends. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vamu::base {

namespace ctx_detail {
struct CancelState;
struct Node;
// Deadlines still queued for the timer thread (for tests).
size_t PendingDeadlines();
}  // namespace ctx_detail

using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never ends, holds no values. A default Context is the background context.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // Null while running; ErrCanceled() or ErrDeadlineExceeded() once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under key by the nearest WithValue, or null.
  std::shared_ptr<const void> Value(const void* key) const;
  template <class T>
  std::shared_ptr<const T> ValueAs(const void* key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

  // Registers fn to run once when the context ends, on the thread that ends it. Returns an id
  // for RemoveOnDone, or nullopt (and does not run fn) when the context has already ended.
  std::optional<uint64_t> OnDone(std::function<void()> fn) const;
  // Removes a registration; when fn is running on another thread, waits for it to finish.
  // Callers must not hold a lock that fn takes.
  void RemoveOnDone(uint64_t id) const;

  // Waits on cv until pred() holds or the context ends; returns pred()'s last value, so false
  // means the context ended first. The lock must be held on entry and is held on return.
  template <class Pred>
  bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Pred pred) const {
    return WaitUntil(cv, lk, Clock::time_point::max(), pred);
  }
  // Like Wait, but gives up at the time point too.
  template <class Pred>
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 Clock::time_point until, Pred pred) const {
    std::mutex* m = lk.mutex();
    for (;;) {
      if (pred()) return true;
      if (Done() || Clock::now() >= until) return false;
      auto id = OnDone([m, &cv] {
        std::lock_guard g(*m);
        cv.notify_all();
      });
      if (!id) return pred();
      if (until == Clock::time_point::max()) {
        cv.wait(lk, [&] { return pred() || Done(); });
      } else {
        cv.wait_until(lk, until, [&] { return pred() || Done(); });
      }
      // The callback takes the caller's lock: drop it while unregistering. The condition may
      // change meanwhile, so it is tested again above.
      lk.unlock();
      RemoveOnDone(*id);
      lk.lock();
    }
  }

  // Sleeps for d; false when the context ended first.
  bool SleepFor(Clock::duration d) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, const void*, std::shared_ptr<const void>);
  explicit Context(std::shared_ptr<ctx_detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<ctx_detail::Node> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point d);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// Runs cancel when the scope ends.
class CancelGuard {
 public:
  explicit CancelGuard(CancelFunc f) : f_(std::move(f)) {}
  ~CancelGuard() {
    if (f_) f_();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace vamu::base
