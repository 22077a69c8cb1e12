/*
 * Decides whether calls go ahead from the outcomes of earlier ones, and feeds new outcomes back
 * into that decision. NewBreaker returns the no-op object or wraps one of two throttles in
 * circuitBreaker, which adds the name, the recent failure reasons and the warning on refusal.
 * Allow hands out a promise that carries the outcome back later, while the Do variants run the
 * request between the check and the mark. An admitted call that is never settled leaves the
 * throttle without its outcome. Promises share ownership of what they report to, so they may
 * outlive the breaker.
 */
#include "rpc/breaker/breaker.h"

#include <time.h>

#include <array>
#include <chrono>

#include "foundation/log/log.h"
#include "rpc/breaker/rolling_window.h"

namespace vamu::breaker {

namespace {

using namespace std::chrono_literals;

constexpr int kReasons = 5;
constexpr int kWindowBuckets = 40;
constexpr auto kWindowBucket = 250ms;
constexpr int64_t kDefaultProtection = 5;
constexpr double kDefaultK = 1.1;

bool DefaultAcceptable(const Error& err) { return !err; }

// ---- no-op ----------------------------------------------------------------------------

class NopPromise : public Promise {
 public:
  void Accept() override {}
  std::string Name() const override { return "nop"; }
  void Reject(std::string_view) override {}
};

class NoOpBreaker : public Breaker {
 public:
  Result<PromisePtr> Allow() override {
    // The promise has no state, so one object serves all callers and nothing is allocated per
    // call.
    static const PromisePtr p = std::make_shared<NopPromise>();
    return p;
  }
  Error Do(const Req& req) override { return req(); }
  Error DoWithAcceptable(const Req& req, const Acceptable&) override { return req(); }
  Error DoWithFallback(const Req& req, const Fallback&) override { return req(); }
  Error DoWithFallbackAcceptable(const Req& req, const Fallback&, const Acceptable&) override { return req(); }
  std::string Name() const override { return "nopBreaker"; }
};

class NoOpKeyBreaker : public KeyBreaker {
 public:
  Result<PromisePtr> Allow(std::string_view) override { return NopBrekaer()->Allow(); }
  Error Do(std::string_view, const Req& req) override { return req(); }
  Error DoWithAcceptable(std::string_view, const Req& req, const Acceptable&) override { return req(); }
  Error DoWithFallback(std::string_view, const Req& req, const Fallback&) override { return req(); }
  Error DoWithFallbackAcceptable(std::string_view, const Req& req, const Fallback&, const Acceptable&) override {
    return req();
  }
};

// ---- inner breakers ---------------------------------------------------------------------

class internalPromise {
 public:
  virtual ~internalPromise() = default;
  virtual void Accept() = 0;
  virtual void Reject() = 0;
};
using InternalPromisePtr = std::shared_ptr<internalPromise>;

class internalThrottle {
 public:
  virtual ~internalThrottle() = default;
  virtual Result<InternalPromisePtr> allow() = 0;
  virtual Error doReq(const Req& req, const Fallback& fallback, const Acceptable& acceptable) = 0;
};

// Runs req and reports its outcome with mark(success); a throwing req counts as a failure.
template <class Mark>
Error RunMarked(const Req& req, const Acceptable& acceptable, Mark mark) {
  Error err;
  try {
    err = req();
  } catch (...) {
    mark(false);
    throw;
  }
  // This stands outside the try block, so one call can't be marked twice.
  mark(acceptable(err));
  return err;
}

// Has no open or closed state: the chance of refusal is worked out afresh from the window on each
// call. Objects must be owned by a shared_ptr, as in NewBreaker, because allow() uses
// shared_from_this to keep the breaker alive while a promise is outstanding.
class googleBreaker : public internalThrottle, public std::enable_shared_from_this<googleBreaker> {
 public:
  googleBreaker(double k, int64_t protection, base::Clock* clock, std::function<double()> random)
      : k_(k), protection_(protection), stat_(kWindowBuckets, kWindowBucket, false, clock),
        random_(std::move(random)) {}

  Result<InternalPromisePtr> allow() override {
    if (Error err = accept()) return err;
    return InternalPromisePtr(std::make_shared<googlePromise>(shared_from_this()));
  }
  Error doReq(const Req& req, const Fallback& fallback, const Acceptable& acceptable) override {
    // A refused call returns before anything is added to the window, and the fallback's result
    // isn't added either. Refusals therefore don't raise the drop rate themselves, and it falls as
    // old failures expire.
    if (Error err = accept()) return fallback ? fallback(err) : err;
    return RunMarked(req, acceptable, [this](bool ok) { stat_.Add(ok ? 1.0 : 0.0); });
  }

 private:
  struct googlePromise : internalPromise {
    explicit googlePromise(std::shared_ptr<googleBreaker> b) : b(std::move(b)) {}
    void Accept() override { b->stat_.Add(1.0); }
    void Reject() override { b->stat_.Add(0.0); }
    std::shared_ptr<googleBreaker> b;
  };

  Error accept() {
    int64_t accepts = 0, total = 0;
    stat_.Reduce([&](const Bucket& b) {
      // Each outcome is added as 1 or 0, so Sum is the number of successes and Count the number of
      // settled calls.
      accepts += static_cast<int64_t>(b.Sum);
      total += b.Count;
    });
    // With the defaults, 100 calls with 50 successes give (95 - 55) / 101, so about 40% are
    // dropped; 100 successes give a negative value and none are. Five failures alone give 0, a
    // sixth gives 1/7. The + 1 avoids dividing by zero on an empty window and keeps the default
    // rate below 1, so some calls still get through to show a recovery.
    double drop = (static_cast<double>(total - protection_) - k_ * static_cast<double>(accepts)) /
                  static_cast<double>(total + 1);
    // Returning here spares a healthy breaker the random draw and its lock.
    if (drop <= 0) return nullptr;
    bool refuse = random_ ? random_() < drop : proba_.TrueOnProba(drop);
    return refuse ? ErrServiceUnavailable() : nullptr;
  }

  double k_;
  int64_t protection_;
  RollingWindow stat_;
  Proba proba_;
  std::function<double()> random_;
};

// Translates Config into the settings of base::TwoStepBreaker, which keeps the state and the
// counts, and turns its refusals into this package's own error.
class classicBreaker : public internalThrottle {
 public:
  explicit classicBreaker(const Config& c) {
    base::TwoStepBreakerSettings s;
    s.name = c.Name;
    s.maxRequests = c.MaxRequests;
    s.interval = std::chrono::milliseconds(c.IntervalMS);
    s.timeout = std::chrono::milliseconds(c.TimeoutMS);
    s.clock = c.Clock;
    if (c.ReadyToTrip) {
      s.readyToTrip = c.ReadyToTrip;
    } else {
      // The comparisons below are strict, so the default of 5 trips on the sixth failure in a row.
      uint32_t cf = c.ConsecutiveFailures == 0 ? 5 : c.ConsecutiveFailures;
      double ratio = c.FailureRatio;
      s.readyToTrip = [cf, ratio](const base::BreakerCounts& n) {
        // The ratio counts only once there are more than cf requests, so a few early failures
        // don't trip it. With cf 5 and ratio 0.5, 6 failures in 10 requests trip (0.6), while 3 in
        // 6 do not.
        return (n.Requests > cf && ratio != 0 &&
                static_cast<double>(n.TotalFailures) / static_cast<double>(n.Requests) > ratio) ||
               (cf != 0 && n.ConsecutiveFailures > cf);
      };
    }
    if (c.OnStateChange) {
      s.onStateChange = c.OnStateChange;
    } else {
      s.onStateChange = [](std::string_view name, base::BreakerState from, base::BreakerState to) {
        log::Warnf("CircuitBreaker[{}] changed from state[{}] to state[{}]", name, base::BreakerStateName(from),
                   base::BreakerStateName(to));
      };
    }
    b_ = std::make_shared<base::TwoStepBreaker>(std::move(s));
  }

  Result<InternalPromisePtr> allow() override {
    auto gen = b_->Allow();
    if (gen.err) {
      // Both kinds of refusal become the one error that circuitBreaker and callers compare with;
      // other errors pass through unchanged and log no dropped call.
      if (gen.err == base::ErrBreakerOpen() || gen.err == base::ErrBreakerTooManyRequests()) {
        return ErrServiceUnavailable();
      }
      return gen.err;
    }
    // The number from Allow is kept in the promise, because Done takes it back along with the
    // outcome.
    return InternalPromisePtr(std::make_shared<mockInternalPromise>(b_, gen.value));
  }
  Error doReq(const Req& req, const Fallback& fallback, const Acceptable& acceptable) override {
    auto p = allow();
    if (p.err) return fallback ? fallback(p.err) : p.err;
    // Capturing by reference is fine here, since RunMarked calls the lambda before it returns and
    // p lives until then.
    return RunMarked(req, acceptable, [&](bool ok) { ok ? p.value->Accept() : p.value->Reject(); });
  }

 private:
  struct mockInternalPromise : internalPromise {
    mockInternalPromise(std::shared_ptr<base::TwoStepBreaker> b, uint64_t gen) : b(std::move(b)), gen(gen) {}
    void Accept() override { b->Done(gen, true); }
    void Reject() override { b->Done(gen, false); }
    std::shared_ptr<base::TwoStepBreaker> b;
    uint64_t gen;
  };
  std::shared_ptr<base::TwoStepBreaker> b_;
};

// ---- logging layer ----------------------------------------------------------------------

class errorWindow {
 public:
  explicit errorWindow(base::Clock* clock) : clock_(clock ? clock : &base::RealClock()) {}

  void add(std::string_view reason) {
    time_t t = base::Clock::Wall::to_time_t(clock_->Now());
    struct tm tm {};
    // localtime_r fills a local struct, so concurrent callers don't share a buffer, and the
    // formatting can stay outside the lock.
    localtime_r(&t, &tm);
    char hms[16];
    std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::lock_guard g(mu_);
    reasons_[static_cast<size_t>(index_)] = std::string(hms) + " " + std::string(reason);
    // index_ is the next slot to write, so once the ring is full the oldest reason is overwritten.
    index_ = (index_ + 1) % kReasons;
    count_ = std::min(count_ + 1, kReasons);
  }
  std::string String() {
    std::lock_guard g(mu_);
    std::string out;
    // Walks from the newest reason to the oldest. After seven adds index_ is 2 and count_ 5, so i
    // runs from 1 to -3 and visits slots 1, 0, 4, 3, 2; adding kReasons keeps the remainder from
    // going negative.
    for (int i = index_ - 1; i >= index_ - count_; --i) {
      if (!out.empty()) out += ";\t";
      out += reasons_[static_cast<size_t>((i + kReasons) % kReasons)];
    }
    return out;
  }

 private:
  base::Clock* clock_;
  std::mutex mu_;
  std::array<std::string, kReasons> reasons_;
  int index_ = 0;
  int count_ = 0;
};

class promiseWithReason : public Promise {
 public:
  promiseWithReason(InternalPromisePtr p, std::string name, std::shared_ptr<errorWindow> win)
      : p_(std::move(p)), name_(std::move(name)), win_(std::move(win)) {}
  void Accept() override { p_->Accept(); }
  std::string Name() const override { return name_; }
  void Reject(std::string_view reason) override {
    // The reason is stored before the rejection is counted, so a refusal caused by this failure
    // can already name it.
    win_->add(reason);
    p_->Reject();
  }

 private:
  InternalPromisePtr p_;
  std::string name_;
  std::shared_ptr<errorWindow> win_;
};

class circuitBreaker : public Breaker {
 public:
  circuitBreaker(std::string name, std::shared_ptr<internalThrottle> inner, base::Clock* clock)
      : name_(std::move(name)), inner_(std::move(inner)), win_(std::make_shared<errorWindow>(clock)) {}

  Result<PromisePtr> Allow() override {
    auto p = inner_->allow();
    if (p.err) {
      if (p.err == ErrServiceUnavailable()) logDropped();
      return p.err;
    }
    return PromisePtr(std::make_shared<promiseWithReason>(std::move(p.value), name_, win_));
  }
  Error Do(const Req& req) override { return doReq(req, nullptr, DefaultAcceptable); }
  Error DoWithAcceptable(const Req& req, const Acceptable& a) override { return doReq(req, nullptr, a); }
  Error DoWithFallback(const Req& req, const Fallback& f) override { return doReq(req, f, DefaultAcceptable); }
  Error DoWithFallbackAcceptable(const Req& req, const Fallback& f, const Acceptable& a) override {
    return doReq(req, f, a);
  }
  std::string Name() const override { return name_; }

 private:
  Error doReq(const Req& req, const Fallback& fallback, const Acceptable& acceptable) {
    // Wraps the caller's test to note the error text before the throttle marks the failure. A test
    // may also turn down a call that returned no error, which then counts as a failure without a
    // reason. A req that throws never gets here, so it leaves no reason either.
    Error err = inner_->doReq(req, fallback, [&](const Error& e) {
      bool ok = acceptable(e);
      if (!ok && e) win_->add(e->text());
      return ok;
    });
    if (err == ErrServiceUnavailable()) logDropped();
    return err;
  }
  void logDropped() {
    log::Warnf("callee: {}, breaker is open and requests dropped, last errors: {}", name_, win_->String());
  }

  std::string name_;
  std::shared_ptr<internalThrottle> inner_;
  std::shared_ptr<errorWindow> win_;
};

// The shared random source of the package, seeded with the time.
struct LockedSource {
  std::mutex mu;
  std::mt19937_64 r{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
  int64_t Int63() {
    std::lock_guard g(mu);
    // Dropping one of the 64 bits keeps the value non-negative as an int64_t.
    return static_cast<int64_t>(r() >> 1);
  }
};
LockedSource& SharedSource() {
  static LockedSource s;
  return s;
}

}  // namespace

const Error& ErrServiceUnavailable() {
  // One shared object for the whole process, which the throttles return and circuitBreaker
  // compares against.
  static const Error e = base::NewError("circuit breaker is open");
  return e;
}

const BreakerPtr& NopBrekaer() {
  static const BreakerPtr b = std::make_shared<NoOpBreaker>();
  return b;
}

KeyBreaker& NopKeyBreaker() {
  static NoOpKeyBreaker b;
  return b;
}

BreakerPtr NewBreaker(Config cfg) {
  if (!cfg.Enable) return NopBrekaer();
  // A random name lets the warnings of unnamed breakers be told apart.
  std::string name = cfg.Name.empty() ? Randn(8) : cfg.Name;
  std::shared_ptr<internalThrottle> inner;
  if (cfg.UseClassicMode) {
    inner = std::make_shared<classicBreaker>(cfg);
  } else {
    // Zero stands for the default here and for Protection, so neither can be set to an actual
    // zero.
    double k = cfg.Factor == 0 ? kDefaultK : cfg.Factor;
    int64_t protection = cfg.Protection == 0 ? kDefaultProtection : cfg.Protection;
    inner = std::make_shared<googleBreaker>(k, protection, cfg.Clock, cfg.Random);
  }
  return std::make_shared<circuitBreaker>(std::move(name), std::move(inner), cfg.Clock);
}

std::string Randn(int n) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kIdxBits = 6;
  constexpr int64_t kIdxMask = (1 << kIdxBits) - 1;
  // A draw has 63 usable bits, enough for ten 6-bit indexes before a new one is needed.
  constexpr int kIdxMax = 63 / kIdxBits;
  if (n <= 0) return "";
  std::string b(static_cast<size_t>(n), ' ');
  int64_t cache = SharedSource().Int63();
  int remain = kIdxMax;
  for (int i = n - 1; i >= 0;) {
    if (remain == 0) {
      cache = SharedSource().Int63();
      remain = kIdxMax;
    }
    int64_t idx = cache & kIdxMask;
    // Six bits give 0 to 63 but there are 62 characters, so 62 and 63 are thrown away; wrapping
    // them round would make "a" and "b" more likely. A rejected index uses up its bits but not the
    // position, so i moves only on a hit.
    if (idx < static_cast<int64_t>(kLetters.size())) {
      b[static_cast<size_t>(i)] = kLetters[static_cast<size_t>(idx)];
      --i;
    }
    cache >>= kIdxBits;
    --remain;
  }
  return b;
}

Proba::Proba() : r_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}

bool Proba::TrueOnProba(double p) {
  std::lock_guard g(mu_);
  double v;
  do {
    // Divides a 63-bit integer by 2^63. The largest integers round up to 2^63 as a double and give
    // exactly 1.0, so these are drawn again to keep the range half-open.
    v = static_cast<double>(r_() >> 1) / 9223372036854775808.0;
  } while (v >= 1.0);
  return v < p;
}

}  // namespace vamu::breaker
