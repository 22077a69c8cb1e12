/*
 * Implements contexts as a chain of nodes that point to their parents, with cancellation held in a
 * separate state. A value node shares its parent's state, while a cancellable child gets its own
 * and registers a callback on the parent, so an end travels down the tree on the thread that
 * caused it. One background thread ends contexts whose deadline passes. Callbacks run with no
 * state lock held, and a state's lock may be held while taking the timer's lock but not the other
 * way round.
 */
#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

namespace vamu::base {

namespace ctx_detail {

// Drops the deadline timer's entry (at, id) when it is still queued.
void ForgetDeadline(Context::Clock::time_point at, uint64_t id);

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;  // signalled when a callback pass ends
  bool done = false;
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  bool running = false;  // a callback pass is in progress
  std::thread::id runner;
  uint64_t timerId = 0;  // the deadline timer's entry, 0 when none

  // The first end wins: later calls return at once and leave the error as it was. Setting done and
  // taking the callbacks under one lock means a callback is either in this pass or refused by
  // OnDone.
  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> cbs;
    uint64_t timer = 0;
    {
      std::lock_guard g(mu);
      if (done) return;
      done = true;
      err = e;
      cbs.swap(callbacks);
      running = true;
      // Lets RemoveOnDone recognise a call made from inside a callback, which would otherwise wait
      // for itself.
      runner = std::this_thread::get_id();
      std::swap(timer, timerId);
    }
    // A context ended early must not stay queued until its deadline.
    if (timer) ForgetDeadline(*deadline, timer);
    // Runs in order of registration, as ids ascend. The lock is released because callbacks may
    // query this same context, as the one set in NewChild does.
    for (auto& [id, fn] : cbs) fn();
    std::lock_guard g(mu);
    running = false;
    cv.notify_all();
  }
};

struct Node {
  std::shared_ptr<Node> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // null for the background context
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  // Queues s to end at at; returns the entry's id.
  uint64_t Add(Context::Clock::time_point at, const std::shared_ptr<CancelState>& s) {
    std::lock_guard g(mu_);
    uint64_t id = nextId_++;
    queue_.emplace(std::make_pair(at, id), s);
    // The new entry may be earlier than the one the thread is waiting for, so it must look again.
    cv_.notify_one();
    return id;
  }
  void Remove(Context::Clock::time_point at, uint64_t id) {
    std::lock_guard g(mu_);
    // No wake-up is needed: the thread at worst wakes at the old time, finds nothing due and waits
    // again.
    queue_.erase(std::make_pair(at, id));
  }
  size_t Pending() {
    std::lock_guard g(mu_);
    return queue_.size();
  }

 private:
  DeadlineTimer() : thread_([this] { Loop(); }) { thread_.detach(); }
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be removed while we wait.
      const Context::Clock::time_point next = it->first.first;
      if (next > Context::Clock::now()) {
        // Goes back to the top after waking, since the head of the queue may have been added or
        // removed meanwhile.
        cv_.wait_until(lk, next);
        continue;
      }
      auto weak = it->second;
      queue_.erase(it);
      // Cancel can come back to Remove through ForgetDeadline, which takes this lock, and it runs
      // callbacks of unknown length.
      lk.unlock();
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // The id in the key keeps contexts with equal deadlines apart. Weak pointers let an abandoned
  // state be freed before its deadline.
  std::map<std::pair<Context::Clock::time_point, uint64_t>, std::weak_ptr<CancelState>> queue_;
  uint64_t nextId_ = 1;
  // Declared last so that the lock, the condition and the queue exist before the thread starts
  // using them.
  std::thread thread_;
};

}  // namespace

void ForgetDeadline(Context::Clock::time_point at, uint64_t id) { DeadlineTimer::Get().Remove(at, id); }

size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

}  // namespace ctx_detail

using ctx_detail::CancelState;
using ctx_detail::Node;

Context::Context() {
  static const auto background = std::make_shared<Node>();
  node_ = background;
}

bool Context::Done() const {
  auto& c = node_->cancel;
  if (!c) return false;
  std::lock_guard g(c->mu);
  return c->done;
}

Error Context::Err() const {
  auto& c = node_->cancel;
  if (!c) return nullptr;
  std::lock_guard g(c->mu);
  return c->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  auto& c = node_->cancel;
  if (!c) return std::nullopt;
  std::lock_guard g(c->mu);
  return c->deadline;
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (Node* n = node_.get(); n; n = n->parent.get()) {
    // The null test matters because the root and cancellable nodes have a null key and would
    // otherwise match.
    if (n->key == key && key != nullptr) return n->value;
  }
  return nullptr;
}

std::optional<uint64_t> Context::OnDone(std::function<void()> fn) const {
  auto& c = node_->cancel;
  // Real ids start at 1, so RemoveOnDone can ignore 0.
  if (!c) return 0;  // never ends: nothing to keep
  std::lock_guard g(c->mu);
  if (c->done) return std::nullopt;
  uint64_t id = c->nextId++;
  c->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnDone(uint64_t id) const {
  auto& c = node_->cancel;
  if (!c || id == 0) return;
  std::unique_lock lk(c->mu);
  if (c->callbacks.erase(id)) return;
  // Waits for the whole callback pass, not just the one callback, so on return fn is no longer
  // running and what it refers to may be destroyed.
  if (c->running && c->runner != std::this_thread::get_id()) {
    c->cv.wait(lk, [&] { return !c->running; });
  }
}

// Nothing else signals the local condition, so the wait ends by time or by the context. WaitUntil
// unregisters its callback before returning, which keeps the callback from touching these locals
// afterwards.
bool Context::SleepFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  auto until = Clock::now() + d;
  WaitUntil(cv, lk, until, [] { return false; });
  return !Done();
}

namespace {
// A new cancellable child of parent; it ends when the parent does.
std::pair<Context, CancelFunc> NewChild(const Context& parent, const std::shared_ptr<Node>& pnode,
                                        std::optional<Context::Clock::time_point> deadline,
                                        Context (*make)(std::shared_ptr<Node>)) {
  auto state = std::make_shared<CancelState>();
  if (pnode->cancel) {
    std::lock_guard g(pnode->cancel->mu);
    state->deadline = pnode->cancel->deadline;
  }
  // The earlier deadline holds: under a parent ending at 5 s, a child asking for 9 s gets 5 s.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  auto node = std::make_shared<Node>();
  node->parent = pnode;
  node->cancel = state;
  std::weak_ptr<CancelState> weak = state;
  // The callback is stored in the parent's own state, so a strong pointer here would form a cycle
  // and keep that state alive.
  std::weak_ptr<CancelState> pweak = pnode->cancel;
  auto reg = parent.OnDone([weak, pweak] {
    Error e = ErrCanceled();
    if (auto ps = pweak.lock()) {
      std::lock_guard g(ps->mu);
      e = ps->err;
    }
    if (auto s = weak.lock()) s->Cancel(e);
  });
  // The parent had already ended and will not run the callback, so its error is passed on here.
  if (!reg) state->Cancel(parent.Err());
  if (state->deadline) {
    uint64_t timer = ctx_detail::DeadlineTimer::Get().Add(*state->deadline, state);
    std::lock_guard g(state->mu);
    // The state may have ended between Add and this lock, when timerId was still 0 and Cancel
    // could not drop the entry; it is dropped here instead.
    if (state->done) {
      ctx_detail::ForgetDeadline(*state->deadline, timer);
    } else {
      state->timerId = timer;
    }
  }
  uint64_t regId = reg.value_or(0);
  // Ends the child, then removes its callback from the parent, where it would otherwise stay until
  // the parent ends. A second call has no effect.
  CancelFunc cancel = [state, parent, regId] {
    state->Cancel(ErrCanceled());
    parent.RemoveOnDone(regId);
  };
  // The Context constructor is private, so the friend functions pass in a lambda that may call it.
  return {make(node), cancel};
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewChild(parent, parent.node_, std::nullopt,
                  [](std::shared_ptr<Node> n) { return Context(std::move(n)); });
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point d) {
  return NewChild(parent, parent.node_, d,
                  [](std::shared_ptr<Node> n) { return Context(std::move(n)); });
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  // Sharing the state means the new context ends exactly with its parent and needs no cancel
  // function.
  node->cancel = parent.node_->cancel;
  return Context(node);
}

}  // namespace vamu::base
