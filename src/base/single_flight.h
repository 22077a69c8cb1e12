// A de-duplicator of concurrent identical calls: while a call for a key is in flight, further
// callers of the same key wait for it and share its result (or its exception) instead of
// running their own. Calls for different keys run independently.
//
//   base::SingleFlight<Error> group;
//   Error err = group.Do("reload", [&] { return reload(); });
//
// Thread safety: Do may be called from any number of threads at once. fn runs on the thread of
// the caller that started the call, without the group's lock held.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vamu::base {

template <class R>
class SingleFlight {
 public:
  // The result of fn, or of the call for key already in flight; *shared (when given) says
  // whether the result was shared with other callers.
  R Do(const std::string& key, const std::function<R()>& fn, bool* shared = nullptr) {
    std::unique_lock lk(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> c = it->second;
      ++c->dups;
      cv_.wait(lk, [&] { return c->done; });
      if (shared) *shared = true;
      if (c->ex) std::rethrow_exception(c->ex);
      return c->result;
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lk.unlock();
    try {
      c->result = fn();
    } catch (...) {
      c->ex = std::current_exception();
    }
    lk.lock();
    c->done = true;
    calls_.erase(key);
    if (shared) *shared = c->dups > 0;
    cv_.notify_all();
    lk.unlock();
    if (c->ex) std::rethrow_exception(c->ex);
    return c->result;
  }

 private:
  struct Call {
    bool done = false;
    int dups = 0;
    R result{};
    std::exception_ptr ex;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace vamu::base
